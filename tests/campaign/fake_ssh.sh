#!/bin/sh
# Stand-in for ssh, for GNU parallel's --ssh / PARALLEL_SSH: "runs" the command
# on host H by running it on this machine in $FAKE_SSH_ROOT/H, which is also
# its $HOME, so each host has files of its own, and with an environment of
# its own as a login would have (HOME, PATH, SHELL, USER, LOGNAME only). Host "down" is unreachable.
# Every call is logged to $FAKE_SSH_ROOT/log as "H: command".
while [ $# -gt 0 ]; do
	case "$1" in
	-[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
	-*) shift ;;
	*) break ;;
	esac
done
host=$1
shift
[ "${1:-}" = -- ] && shift
: "${FAKE_SSH_ROOT:?}"
printf '%s: %s\n' "$host" "$*" >>"$FAKE_SSH_ROOT/log"
if [ "$host" = down ]; then
	echo "ssh: connect to host down port 22: Connection refused" >&2
	exit 255
fi
mkdir -p "$FAKE_SSH_ROOT/$host" && cd "$FAKE_SSH_ROOT/$host" && exec env -i HOME="$PWD" PATH="$PATH" SHELL=/bin/sh USER="$(id -un)" LOGNAME="$(id -un)" /bin/sh -c "$*"
