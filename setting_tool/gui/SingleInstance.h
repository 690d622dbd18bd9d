#pragma once
// Finding the running instance's window from a second start of the program. The main dialog
// listens on a local socket named after its window property, per logon session, from its
// initialisation until it is destroyed; a second start asks it to come forward.
#include <QObject>
#include <QString>

class QLocalServer;
class QWidget;

// "KIV_SETTING_TOOL_PROP_NAME" made local to this logon session.
QString InstanceWindowName();

class InstanceWindowServer : public QObject {
    Q_OBJECT

  public:
    // Starts listening for `window`; false (logged) when that is not possible.
    bool Listen(QWidget* window);

  private:
    QLocalServer* server_ = nullptr;
};

// Shows the running instance's window normally and brings it to the foreground. False when
// no instance window answers (it may still be starting).
bool BringRunningInstanceForward();
