// How the io_uring backend hands the kernel what it has prepared: apart from
// the ring, so tests can give it a kernel of their own where rings are
// refused.
#pragma once

#include <cerrno>

#include "io_op.h"

namespace kvo {

enum class submit_end {
	all_taken,      // nothing is left to submit
	wait_for_room,  // the rest goes in at the next pump, once completions free room
	refused,        // the kernel will never take the rest: it goes elsewhere
};

// Offers the entries of unsubmitted, oldest first, to kernel (a callable
// that submits what is prepared and answers how many entries it took, or a
// negated errno) until it has taken them all or an answer ends the round.
// The kernel may take fewer than offered: those it took leave unsubmitted,
// the rest stay at its head for the next submission. in_ring counts every
// entry prepared and not yet reaped, the unsubmitted ones included. *answer
// is the kernel's last answer.
template <typename Kernel>
submit_end submit_prepared(op_list &unsubmitted, unsigned in_ring, Kernel &&kernel, int *answer)
{
	while (!unsubmitted.empty()) {
		int n = kernel();
		*answer = n;
		if (n > 0) {
			while (n-- > 0 && unsubmitted.pop() != nullptr) {
			}
			continue;
		}
		if (n == -EINTR)
			continue;
		// Busy or short of memory with completions pending: they free room,
		// and the next pump submits again. With none pending nothing would
		// ever wake the loop to try again.
		unsigned waiting = 0;
		for (io_op *op = unsubmitted.head; op; op = op->next)
			waiting++;
		if ((n == -EAGAIN || n == -EBUSY) && in_ring > waiting)
			return submit_end::wait_for_room;
		return submit_end::refused;
	}
	return submit_end::all_taken;
}

}  // namespace kvo
