// The switch behind the fault-hook build's kvo::fault: KVO_IO_FAULT, a
// comma-separated list of the faults aio/fault.h lists, each optionally with
// the errno it fails with ("uring-setup=ENOMEM"), read at each call so one
// test process can turn faults on and off between cases. A setting with a
// fault or errno the list does not know ends the program with a message that
// says so: carried on, a misspelt fault would test nothing and pass.
//
// And the record of which backend ran each operation, kept beside the
// operations so the shipped library's records carry no trace of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aio/fault.h"

namespace kvo {

namespace {

#define KVO_IO_FAULT_ERRNO_(id, name, err) err,
constexpr int kFaultDefaultErrno[] = {KVO_IO_FAULTS(KVO_IO_FAULT_ERRNO_)};
#undef KVO_IO_FAULT_ERRNO_
constexpr size_t kFaults = std::size(kFaultNames);

struct fault_setting {
	bool on[kFaults] = {};
	int err[kFaults] = {};
};

[[noreturn]] void refuse(const char *setting, const std::string &why)
{
	// Held for good: another thread that meets the same setting waits here
	// while this one ends the program, so the message is printed once.
	static std::mutex once;
	once.lock();
	std::fprintf(stderr, "libkvo_io: refusing KVO_IO_FAULT=\"%s\": %s\n", setting, why.c_str());
	std::abort();
}

std::string known_faults()
{
	std::string known;
	for (const char *name : kFaultNames)
		known += (known.empty() ? "" : ", ") + std::string(name);
	return known;
}

// The errno named name ("ENOMEM"), or 0 when the C library knows none.
int errno_named(const std::string &name)
{
	for (int err = 1; err < 4096; err++) {
		const char *known = strerrorname_np(err);
		if (known != nullptr && name == known)
			return err;
	}
	return 0;
}

fault_setting read_setting()
{
	fault_setting s;
	const char *v = std::getenv("KVO_IO_FAULT");
	if (v == nullptr)
		return s;
	for (std::string_view rest = v; !rest.empty();) {
		size_t comma = rest.find(',');
		std::string_view entry = rest.substr(0, comma);
		rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
		if (entry.empty())
			continue;
		size_t eq = entry.find('=');
		std::string name(entry.substr(0, eq));
		size_t i = 0;
		while (i < kFaults && name != kFaultNames[i])
			i++;
		if (i == kFaults)
			refuse(v, "unknown fault \"" + name + "\"; the faults are " + known_faults());
		s.on[i] = true;
		s.err[i] = kFaultDefaultErrno[i];
		if (eq == std::string_view::npos)
			continue;
		std::string err(entry.substr(eq + 1));
		if (kFaultDefaultErrno[i] == 0)
			refuse(v, "fault " + name + " takes no errno");
		s.err[i] = errno_named(err);
		if (s.err[i] == 0)
			refuse(v, "fault " + name + " wants an errno name such as ENOMEM, not \"" + err + "\"");
	}
	return s;
}

}  // namespace

bool fault(fault_id f) { return read_setting().on[static_cast<size_t>(f)]; }

int fault_errno(fault_id f)
{
	fault_setting s = read_setting();
	size_t i = static_cast<size_t>(f);
	return s.on[i] ? s.err[i] : 0;
}

namespace {

std::mutex g_runner_lock;

// Never freed: process threads may still note runners while the program
// exits.
std::unordered_map<const io_op *, op_runner> &runners()
{
	static auto *table = new std::unordered_map<const io_op *, op_runner>();
	return *table;
}

}  // namespace

void note_runner(const io_op *op, op_runner r)
{
	std::lock_guard<std::mutex> hold(g_runner_lock);
	runners()[op] = r;
}

op_runner runner_of(const io_op *op)
{
	std::lock_guard<std::mutex> hold(g_runner_lock);
	auto it = runners().find(op);
	return it == runners().end() ? op_runner::none : it->second;
}

}  // namespace kvo
