// The loader's connect: what Winsock does with a socket's connect. A connect on an IPv4 or IPv6
// socket whose first catalog entry is a layered protocol chain goes through the procedures of
// that chain's provider; every other connect goes straight to the C library. Anything that keeps
// the loader from routing (no catalog, no layered chain, a provider that does not start) fails
// open: the C library's connect, as if the loader were not there.
#include <errno.h>
#include <sys/socket.h>

#include "platform/WinsockSpi.h"
#include "platform/posix/loader/CatalogView.h"
#include "platform/posix/loader/LoaderLock.h"
#include "platform/posix/loader/ProviderChain.h"
#include "platform/posix/loader/RealConnect.h"
#include "platform/posix/loader/SocketKind.h"

namespace {

int RoutedConnect(kivws2::ConnectFunction real, const kivws2::CatalogView& view, int fd,
                  const struct sockaddr* address, socklen_t length) {
    int saved = errno;
    kivws2::SocketKind kind{};
    if (!kivws2::DescribeSocket(fd, *address, &kind)) {
        errno = saved;
        return real(fd, address, length);  // not a socket: the C library reports it
    }
    kivws2::ChainSlot* slot = kivws2::FindChain(view, kind.family, kind.type, kind.protocol);
    const platform::WSPPROC_TABLE* table =
        slot != nullptr && slot->chainLength > platform::BASE_PROTOCOL
            ? kivws2::ChainProcedures(*slot)
            : nullptr;
    if (table == nullptr || table->lpWSPConnect == nullptr) {
        errno = saved;
        return real(fd, address, length);
    }
    int error = 0;
    int result;
    {
        kivws2::InsideLoaderScope inside;
        errno = saved;
        result = table->lpWSPConnect(fd, reinterpret_cast<const platform::SOCKADDR*>(address),
                                     static_cast<int>(length), nullptr, nullptr, nullptr, nullptr,
                                     &error);
    }
    if (result == 0) {
        errno = saved;
        return 0;
    }
    errno = error != 0 ? error : EIO;
    return -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd,
                                                              const struct sockaddr* address,
                                                              socklen_t length) {
    kivws2::ConnectFunction real = kivws2::RealConnect();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Only IPv4 and IPv6 connects can have a chain; local sockets, and connects made by the
    // loader's own work or by a provider, go straight through.
    if (address == nullptr || length < sizeof(sa_family_t) ||
        (address->sa_family != AF_INET && address->sa_family != AF_INET6) ||
        kivws2::InsideLoader()) {
        return real(fd, address, length);
    }
    int saved = errno;  // reading the catalog may leave its own errors behind
    const kivws2::CatalogView* view = kivws2::CurrentView();
    errno = saved;
    // An IPv4 socket connects only to IPv4 addresses; an IPv6 socket also to IPv4 ones (UDP).
    if (view == nullptr ||
        (!kivws2::HasLayeredChain(*view, AF_INET6) &&
         (address->sa_family == AF_INET6 || !kivws2::HasLayeredChain(*view, AF_INET)))) {
        return real(fd, address, length);
    }
    return RoutedConnect(real, *view, fd, address, length);
}
