// The kernel's own struct tcp_info: the C library's copy stops before the segment counts. It
// clashes with <netinet/tcp.h>, so it has this file to itself.
#include "tcpinfo.h"

#include <cerrno>
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool tcpstate(int fd, Tcpstate &ts) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return false;
    if (len < offsetof(struct tcp_info, tcpi_segs_out) + sizeof ti.tcpi_segs_out) {
        errno = EOPNOTSUPP;
        return false;
    }
    ts.sinceack = ti.tcpi_last_ack_recv;
    ts.resending = ti.tcpi_retransmits > 0 && ti.tcpi_unacked > 0;
    ts.retrans = ti.tcpi_total_retrans;
    ts.segsout = ti.tcpi_segs_out;
    return true;
}
