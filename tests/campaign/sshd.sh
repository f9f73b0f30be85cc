#!/usr/bin/env bash
# A private OpenSSH server on 127.0.0.1 for the campaign's host tests and CI:
# its own host key, its own client key (made here, for this server only), its
# own port, run as the current user; the machine's ssh configuration is never
# read or changed. Logins land in DIR/home, which is their $HOME.
#
#   sshd.sh start DIR   start it; prints the port. DIR/ssh_config then names
#                       it as host 127.0.0.1, so
#                       PARALLEL_SSH="ssh -F DIR/ssh_config" and the sshlogin
#                       127.0.0.1 reach it (ssh and rsync alike).
#   sshd.sh stop DIR    end it and every session it serves, at once, as a host
#                       that stops answering.
#
# Exit status 77 (skip) when OpenSSH's server is not installed or will not
# start here; 1 on other errors.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: sshd.sh start|stop DIR" >&2; exit 1; }

# The server and everything below it, deepest first.
tree() {
	local p
	for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$p"; done
	echo "$1"
}

case $cmd in
start)
	sshd=$(command -v sshd || echo /usr/sbin/sshd)
	if [ ! -x "$sshd" ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
		echo "sshd.sh: OpenSSH (Debian: openssh-server, openssh-client) is not installed" >&2
		exit 77
	fi
	mkdir -p "$dir/home"
	dir=$(cd "$dir" && pwd)
	ssh-keygen -q -t ed25519 -N '' -C kvo-test-host -f "$dir/host_key"
	ssh-keygen -q -t ed25519 -N '' -C kvo-test-client -f "$dir/client_key"
	# The forced command gives each login the private home and runs what the
	# client asked for (GNU parallel's jobs, rsync's server) as sshd would.
	printf 'restrict,command="cd %s/home && HOME=%s/home exec /bin/sh -c \\"${SSH_ORIGINAL_COMMAND:-true}\\"" %s\n' \
		"$dir" "$dir" "$(cat "$dir/client_key.pub")" >"$dir/authorized_keys"
	# A root sshd separates privileges into this runtime folder, which the
	# system's own service creates when it runs; nothing is configured there.
	if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
		mkdir -p -m 0755 /run/sshd
	fi
	# Logins run none of this user's shell startup files: bash reads ~/.bashrc
	# for an ssh command only as a top-level shell, and SHLVL=1 makes it a
	# nested one. Those files would slow every login, and a session that stop
	# kills could leave their work half done (a lock file that makes every
	# later login wait for it).
	for try in 1 2 3 4 5; do
		port=$((20000 + RANDOM % 20000))
		cat >"$dir/sshd_config" <<-CONF
			ListenAddress 127.0.0.1
			Port $port
			HostKey $dir/host_key
			AuthorizedKeysFile $dir/authorized_keys
			PidFile $dir/sshd.pid
			UsePAM no
			StrictModes no
			PubkeyAuthentication yes
			PasswordAuthentication no
			KbdInteractiveAuthentication no
			PermitRootLogin prohibit-password
			AllowUsers $(id -un)
			MaxStartups 100
			MaxSessions 100
			SetEnv SHLVL=1
			LogLevel ERROR
		CONF
		rm -f "$dir/sshd.pid"
		if "$sshd" -f "$dir/sshd_config" -E "$dir/sshd.log" 2>>"$dir/sshd.log"; then
			for _ in $(seq 50); do
				[ -s "$dir/sshd.pid" ] && break
				sleep 0.1
			done
		fi
		[ -s "$dir/sshd.pid" ] || continue
		echo "[127.0.0.1]:$port $(cat "$dir/host_key.pub")" >"$dir/known_hosts"
		cat >"$dir/ssh_config" <<-CONF
			Host 127.0.0.1
			  Port $port
			  User $(id -un)
			  IdentityFile $dir/client_key
			  IdentitiesOnly yes
			  UserKnownHostsFile $dir/known_hosts
			  StrictHostKeyChecking yes
			  BatchMode yes
			  ConnectTimeout 5
			  ServerAliveInterval 2
			  ServerAliveCountMax 2
			  LogLevel ERROR
		CONF
		if ssh -F "$dir/ssh_config" 127.0.0.1 true 2>>"$dir/sshd.log"; then
			echo "$port"
			exit 0
		fi
		"$0" stop "$dir"
	done
	echo "sshd.sh: the server would not start or answer here:" >&2
	tail -5 "$dir/sshd.log" >&2 || true
	exit 77
	;;
stop)
	[ -s "$dir/sshd.pid" ] || exit 0
	pid=$(cat "$dir/sshd.pid")
	# Only a server this script started: its pid file, and its command line names the config.
	if grep -qF "$dir/sshd_config" "/proc/$pid/cmdline" 2>/dev/null; then
		kill -KILL $(tree "$pid") 2>/dev/null || true
	fi
	rm -f "$dir/sshd.pid"
	;;
*)
	echo "usage: sshd.sh start|stop DIR" >&2
	exit 1
	;;
esac
