// Connects to HOST PORT the way programs that bypass the C library's connect do, then prints
// "pid=P local_port=L connected=0|1". Modes: libc (the C library's connect), syscall (the
// system call itself, as Go programs make it), fastopen (TCP Fast Open: sendto with
// MSG_FASTOPEN and no connect), uring (an io_uring connect), mapped (an IPv6 socket to the
// IPv4-mapped address, as dual-stack programs connect). Built dynamic and static.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int ConnectUring(int fd, const sockaddr_in& address) {
    io_uring ring{};
    if (io_uring_queue_init(4, &ring, 0) != 0) {
        return -ENOSYS;
    }
    io_uring_sqe* entry = io_uring_get_sqe(&ring);
    io_uring_prep_connect(entry, fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    io_uring_submit(&ring);
    io_uring_cqe* done = nullptr;
    int result = io_uring_wait_cqe(&ring, &done);
    if (result == 0) {
        result = done->res;
        io_uring_cqe_seen(&ring, done);
    }
    io_uring_queue_exit(&ring);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: flow_probe libc|syscall|fastopen|uring|mapped HOST PORT\n");
        return 2;
    }
    const std::string mode = argv[1];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1) {
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int result = 0;
    if (mode == "libc") {
        result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else if (mode == "syscall") {
        result = static_cast<int>(
            syscall(SYS_connect, fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    } else if (mode == "fastopen") {
        const char hello[] = "hello";
        result = static_cast<int>(sendto(fd, hello, sizeof hello - 1, MSG_FASTOPEN,
                                         reinterpret_cast<sockaddr*>(&address), sizeof address));
        result = result < 0 ? -1 : 0;
    } else if (mode == "uring") {
        result = ConnectUring(fd, address);
        if (result == -ENOSYS) {
            std::printf("uring=unavailable\n");
            return 3;
        }
    } else if (mode == "mapped") {
        close(fd);
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = address.sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&mapped.sin6_addr.s6_addr[12], &address.sin_addr, sizeof address.sin_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    } else {
        return 2;
    }
    sockaddr_in6 local{};  // an IPv4 address's port is where an IPv6 one's is
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("pid=%d local_port=%d connected=%d\n", static_cast<int>(getpid()),
                ntohs(local.sin6_port), result == 0 ? 1 : 0);
    close(fd);
    return 0;
}
