#include "ring.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <liburing.h>
#include <sys/socket.h>

#include "log.h"

// Null when the ring can send; else what stands in the way.
static const char *whyunavailable(io_uring &ring, int r) {
    static std::string why;
    if (r < 0)
        return strerror(-r);
    // A seccomp profile may forbid asking the kernel what it has, or entering the ring at all, while
    // allowing the ring to be made: say which, not that the kernel lacks a send.
    alignas(io_uring_probe) char space[sizeof(io_uring_probe) + 256 * sizeof(io_uring_probe_op)] = {};
    io_uring_probe *probe = reinterpret_cast<io_uring_probe *>(space);
    if ((r = io_uring_register_probe(&ring, probe, 256)) < 0)
        return (why = std::string("cannot list its operations: ") + strerror(-r)).c_str();
    if (!io_uring_opcode_supported(probe, IORING_OP_SEND))
        return "the kernel has no send operation";
    io_uring_sqe *nop = io_uring_get_sqe(&ring);
    io_uring_prep_nop(nop);
    io_uring_sqe_set_data64(nop, CancelTag);
    if ((r = io_uring_submit_and_wait(&ring, 1)) < 0)
        return (why = std::string("cannot enter the ring: ") + strerror(-r)).c_str();
    io_uring_cqe *cqe;
    if (io_uring_peek_cqe(&ring, &cqe) == 0)
        io_uring_cqe_seen(&ring, cqe);
    return nullptr;
}

bool ringstart(Net &net, int io) {
    if (io == Io::SEND) {
        logstream() << "Sending the tick's frames with send()\n";
        return true;
    }
    io_uring *ring = new io_uring;
    // SUBMIT_ALL: a send refused at submission must not hold back the rest of its batch. Older
    // kernels do not know the flag, and without it a batch still goes out whole in the usual case.
    int r = io_uring_queue_init(TickBatch, ring, IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN);
    if (r == -EINVAL)
        r = io_uring_queue_init(TickBatch, ring, 0);
    const char *why = whyunavailable(*ring, r);
    if (!why) {
        net.ring = ring;
        logstream() << "Sending the tick's frames through io_uring\n";
        return true;
    }
    if (r >= 0)
        io_uring_queue_exit(ring);
    delete ring;
    if (io == Io::URING) {
        logstream() << "Could not set up io_uring: " << why << ". Exiting.\n";
        return false;
    }
    logstream() << "Sending the tick's frames with send(): io_uring is unavailable (" << why << ")\n";
    return true;
}

void ringstop(Net &net) {
    if (!net.ring)
        return;
    io_uring_queue_exit(net.ring);
    delete net.ring;
    net.ring = nullptr;
}

// Takes every completion ready, sends' and cancels' alike, and marks their sends done.
static void reap(io_uring *ring, uint32_t *took, bool *inflight, size_t &pending) {
    unsigned head, seen = 0;
    io_uring_cqe *cqe;
    io_uring_for_each_cqe(ring, head, cqe) {
        ++seen;
        if (cqe->user_data & CancelTag)
            continue;
        took[cqe->user_data] = cqe->res > 0 ? static_cast<uint32_t>(cqe->res) : 0;
        inflight[cqe->user_data] = false;
        --pending;
    }
    io_uring_cq_advance(ring, seen);
}

static bool transient(int r) {
    return r >= 0 || r == -EINTR || r == -EAGAIN || r == -EBUSY;
}

static void sendring(Net &net, std::string_view frames, const uint32_t *ends, const int *fds, uint32_t *took,
                     size_t n) {
    io_uring *ring = net.ring;
    size_t pending = 0, start = 0;
    bool inflight[TickBatch] = {}, cancelled[TickBatch] = {};
    for (size_t k = 0; k < n; ++k) {
        took[k] = 0;
        if (fds[k] >= 0) {
            io_uring_sqe *sqe = io_uring_get_sqe(ring); // the ring holds a batch, so there is room
            io_uring_prep_send(sqe, fds[k], frames.data() + start, ends[k] - start,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            io_uring_sqe_set_data64(sqe, k);
            inflight[k] = true;
            ++pending;
        }
        start = ends[k];
    }
    // One kernel entry: with MSG_DONTWAIT each send is done inside it, whole, short or refused.
    int r = io_uring_submit(ring);
    reap(ring, took, inflight, pending);
    while (pending && transient(r)) {
        // A kernel that parks a send with no room (older ones ignore MSG_DONTWAIT here) would finish
        // it whenever the peer reads, behind bytes queued meanwhile: call each back and wait for it,
        // so a send is either done now or never, and the batch's memory can be reused.
        for (size_t k = 0; k < n; ++k) {
            if (!inflight[k] || cancelled[k])
                continue;
            io_uring_sqe *sqe = io_uring_get_sqe(ring);
            if (!sqe)
                break; // the ring is full of sends not yet submitted: the next pass calls them back
            io_uring_prep_cancel64(sqe, k, 0);
            io_uring_sqe_set_data64(sqe, CancelTag | k);
            cancelled[k] = true;
        }
        r = io_uring_submit_and_wait(ring, 1);
        reap(ring, took, inflight, pending);
    }
    if (transient(r))
        return;
    // The ring itself failed: closing it calls its unfinished sends back (their frames are queued
    // as if refused), and the tick sends with send() from now on.
    logstream() << "io_uring failed: " << strerror(-r) << "; sending with send() from now on\n";
    ringstop(net);
}

void sendbatch(Net &net, std::string_view frames, const uint32_t *ends, const int *fds, uint32_t *took,
               size_t n) {
    if (net.ring)
        return sendring(net, frames, ends, fds, took, n);
    size_t start = 0;
    for (size_t k = 0; k < n; ++k) {
        took[k] = 0;
        if (fds[k] >= 0) {
            ssize_t r = send(fds[k], frames.data() + start, ends[k] - start, MSG_DONTWAIT | MSG_NOSIGNAL);
            took[k] = r > 0 ? static_cast<uint32_t>(r) : 0;
        }
        start = ends[k];
    }
}
