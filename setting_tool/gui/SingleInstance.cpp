/*
 * Gives each logon session a local socket through which a second start of the tool brings the
 * running window forward. The running instance listens on a name derived from the window property.
 * A new start connects, writes a short request and disconnects, and each incoming connection makes
 * the server show, raise and activate the window.
 */
#include "setting_tool/gui/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "platform/LoginSession.h"
#include "setting_tool/core/ToolContext.h"

namespace {

constexpr char kForwardRequest[] = "show\n";
constexpr int kConnectWaitMs = 1000;

}  // namespace

QString InstanceWindowName() {
    const std::u16string name =
        platform::SessionLocalObjectName(NarrowToWide(kSettingToolWindowProperty));
    return QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
}

bool InstanceWindowServer::Listen(QWidget* window) {
    // The server is parented to this object, so it is destroyed along with it.
    server_ = new QLocalServer(this);
    // Only this account may ask; the name is private to its logon session anyway.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Whoever holds the single-instance mutex owns the name: a socket left by a crashed
    // instance is stale.
    QLocalServer::removeServer(InstanceWindowName());
    if (!server_->listen(InstanceWindowName())) {
        printlog(LOG_ERROR, "[%s] Listen on '%s' failed, reason: '%s'.",
                 "InstanceWindowServer::Listen", InstanceWindowName().toUtf8().constData(),
                 server_->errorString().toUtf8().constData());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, window] {
        // Every pending connection is handled the same way, whatever it sent: the peer is
        // disconnected and deleted once that completes, and the window comes forward.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            peer->disconnectFromServer();
            // A minimized window has to be restored, because show alone would leave it minimized.
            if (window->isMinimized()) {
                window->showNormal();
            } else {
                window->show();
            }
            window->raise();
            window->activateWindow();
        }
    });
    return true;
}

bool BringRunningInstanceForward() {
    QLocalSocket socket;
    socket.connectToServer(InstanceWindowName());
    if (!socket.waitForConnected(kConnectWaitMs)) {
        return false;
    }
    socket.write(kForwardRequest);
    // This waits for the request to be flushed before disconnecting, using the same one-second
    // limit as the connect.
    socket.waitForBytesWritten(kConnectWaitMs);
    socket.disconnectFromServer();
    return true;
}
