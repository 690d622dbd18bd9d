// The real widgets driven through one round of each page, under Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>

#include "../RecordingNotify.h"
#include "../SettingsFiles.h"
#include "common/log/Logger.h"
#include "setting_tool/core/DiagnosticModel.h"
#include "setting_tool/gui/AddIPDlg.h"
#include "setting_tool/gui/BackendServiceDlg.h"
#include "setting_tool/gui/IpAddressEdit.h"
#include "setting_tool/gui/KivSettingToolDlg.h"
#include "setting_tool/gui/MessagePresenter.h"

namespace {

// The message presenter is replaced, so message boxes are recorded in messages_ instead of shown,
// and commands go to the recording agent.
class SettingToolWidgets : public ::testing::Test {
  protected:
    void SetUp() override {
        SetMessagePresenter(
            [this](QWidget*, const UserMessage& message) { messages_.push_back(message); });
    }
    void TearDown() override {
        // Restores the default presenter and drops the logger, so the next test starts fresh.
        SetMessagePresenter({});
        Logger::releaseInstance();
    }

    void Open(const std::string& ini) {
        // The file is created first, because the dialog is built from its path and directory.
        file_ = std::make_unique<SettingsFile>(ini);
        dialog_ = std::make_unique<CKivSettingToolDlg>(file_->widePath(), file_->directory(),
                                                       QStringLiteral("Version: 1.0.0.1, Build 1"),
                                                       agent_);
        dialog_->show();
        // Lets the show and first layout events run before the test looks for widgets.
        QApplication::processEvents();
    }
    template <typename T>
    T* Find(const char* name) const {
        // Searches only the current tab. A missing widget is a test failure and returns null.
        T* widget = dialog_->Tabs()->currentWidget()->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }
    void SelectRow(const char* list, int row) {
        auto* table = Find<QTableWidget>(list);
        // Clears the selection first, so the row replaces the selection instead of being added to
        // it.
        table->clearSelection();
        table->selectRow(row);
    }

    // Runs `action` on the exception dialog once it is up, inside its own event loop.
    static void WhenDialogOpens(std::function<void(CAddIPDlg&)> action, int tries = 1000) {
        // The modal dialog runs its own event loop and blocks the Click that opens it. A zero
        // timer fires inside that loop. If the dialog is not up yet, a fresh timer is queued, up
        // to tries times.
        QTimer::singleShot(0, [action, tries] {
            auto* dialog = qobject_cast<CAddIPDlg*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                if (tries > 0) {
                    WhenDialogOpens(action, tries - 1);
                } else {
                    ADD_FAILURE() << "the dialog did not open";
                }
                return;
            }
            action(*dialog);
            // A dialog left open would keep Click blocked, so it is rejected after the failure is
            // recorded.
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the dialog is still open";
                dialog->reject();
            }
        });
    }
    static void Type(CAddIPDlg& dialog, const char* field, const char* address) {
        auto* edit = dialog.findChild<IpAddressEdit*>(QString::fromUtf8(field));
        ASSERT_NE(edit, nullptr);
        // Each dotted part is typed into its own segment, and at most four parts are used.
        const QStringList parts = QString::fromUtf8(address).split(QLatin1Char('.'));
        for (int i = 0; i < parts.size() && i < 4; ++i) {
            QTest::keyClicks(edit->part(i), parts[i]);
        }
    }
    static void Ok(CAddIPDlg& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("okButton")),
                          Qt::LeftButton);
    }

    RecordingNotify agent_;
    std::vector<UserMessage> messages_;
    std::unique_ptr<SettingsFile> file_;
    // dialog_ is declared last, so it is destroyed before the file and the agent it was given.
    std::unique_ptr<CKivSettingToolDlg> dialog_;
};

TEST_F(SettingToolWidgets, ExceptionListAddEditDeleteRound) {
    Open("[Exception]\nHostIpNum=1\nHostIp0=10.0.0.9\n");
    EXPECT_EQ(dialog_->Tabs()->tabText(0), QStringLiteral("Destination Exception List"));
    EXPECT_EQ(dialog_->Tabs()->tabText(1), QStringLiteral("Backend-Service"));
    EXPECT_EQ(dialog_->Tabs()->tabText(2), QStringLiteral("Diagnostic Log Level"));
    EXPECT_EQ(Find<QTableWidget>("exceptionList")->rowCount(), 1);
    EXPECT_FALSE(Find<QPushButton>("editButton")->isEnabled());

    // A duplicate keeps the dialog open; a new host is added.
    WhenDialogOpens([](CAddIPDlg& dialog) {
        Type(dialog, "firstAddress", "10.0.0.9");
        Ok(dialog);
        EXPECT_TRUE(dialog.isVisible());
        // Clearing first stops the keys from being added to the duplicate text already typed.
        dialog.findChild<IpAddressEdit*>(QStringLiteral("firstAddress"))->clear();
        Type(dialog, "firstAddress", "10.0.0.1");
        Ok(dialog);
    });
    Click("addButton");
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0], BoxMessage(IDS_HOST_DUPLICATE));
    EXPECT_EQ(messages_[1], SaveOutcomeMessage(true));
    EXPECT_EQ(file_->content(), "[Exception]\nHostIpNum=2\nHostIp0=10.0.0.1\nHostIp1=10.0.0.9\n");

    // Double-click edits: the host becomes a network.
    SelectRow("exceptionList", 0);
    EXPECT_TRUE(Find<QPushButton>("editButton")->isEnabled());
    WhenDialogOpens([](CAddIPDlg& dialog) {
        // The combo index is the entry type constant itself.
        dialog.findChild<QComboBox*>(QStringLiteral("typeCombo"))->setCurrentIndex(kNetworkIp);
        Type(dialog, "firstAddress", "192.168.1.0");
        Type(dialog, "secondAddress", "255.255.255.0");
        Ok(dialog);
    });
    auto* list = Find<QTableWidget>("exceptionList");
    // The double-click lands on the centre of row 0's second column, after a single click has
    // selected the row.
    const QPoint row = list->visualItemRect(list->item(0, 1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row);
    EXPECT_EQ(file_->content(),
              "[Exception]\nHostIpNum=1\nHostIp0=10.0.0.9\nNetworkIpNum=1\n"
              "NetworkIp0=192.168.1.0-255.255.255.0\n");
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(list->item(1, 0)->text(), QStringLiteral("Network IP Address"));

    list->selectAll();
    Click("deleteButton");
    EXPECT_EQ(file_->content(), "");
    EXPECT_EQ(list->rowCount(), 0);
    // Edit and delete add no message on success, so only the two from the add remain.
    EXPECT_EQ(messages_.size(), 2u);  // edit and delete report only failures
    // One IP list command each for the add, the edit and the delete.
    EXPECT_EQ(agent_.commands, std::vector<KivSetToolCommand>(3, MakeIpListChangedCommand()));
}

TEST_F(SettingToolWidgets, BackendPageAddsOnceAndDeletesTheSection) {
    Open("");
    dialog_->Tabs()->setCurrentIndex(1);
    QApplication::processEvents();
    auto* page = qobject_cast<BackendServiceDlg*>(dialog_->Tabs()->currentWidget());
    ASSERT_NE(page, nullptr);
    // The file chooser is stubbed, so the add takes /bin/sh without a dialog.
    page->setFileChooser([](QWidget*) { return QStringLiteral("/bin/sh"); });
    Click("addButton");
    Click("addButton");
    EXPECT_EQ(messages_, (std::vector<UserMessage>{SaveOutcomeMessage(true),
                                                   BoxMessage(IDS_PROCESS_DUPLICATE)}));
    EXPECT_EQ(Find<QTableWidget>("backendList")->rowCount(), 1);
    SelectRow("backendList", 0);
    Click("deleteButton");
    EXPECT_EQ(file_->content(), "");
    // The refused duplicate sends nothing: one command for the add and one for the delete.
    EXPECT_EQ(agent_.commands, std::vector<KivSetToolCommand>(2, MakeBackendListChangedCommand()));
}

TEST_F(SettingToolWidgets, DiagnosticPageNotifiesOnFirstDisplayAndAppliesTheToolsLevel) {
    Open("[Logger]\nKivAgent=9\nKivSetTool=1\n");
    EXPECT_TRUE(agent_.commands.empty());
    dialog_->Tabs()->setCurrentIndex(2);
    // QTRY_COMPARE polls, because the command is sent from the event loop after the tab is shown.
    // With KivAgent=9 in the file, the command carries 5 and the label shows Debug.
    QTRY_COMPARE(agent_.commands.size(), size_t{1});
    EXPECT_EQ(agent_.commands[0], MakeAgentLevelChangedCommand(5));
    EXPECT_EQ(Find<QLabel>("levelName")->text(), QStringLiteral("Debug"));
    EXPECT_FALSE(Find<QPushButton>("applyButton")->isEnabled());

    Find<QComboBox>("programCombo")->setCurrentIndex(kToolEntry);
    // KivSetTool=1 in the file shows as Error.
    EXPECT_EQ(Find<QLabel>("levelName")->text(), QStringLiteral("Error"));
    auto* slider = Find<QSlider>("levelSlider");
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Up);  // one position up: "Warning"
    EXPECT_EQ(Find<QLabel>("levelName")->text(), QStringLiteral("Warning"));
    EXPECT_EQ(slider->toolTip(), QStringLiteral("Warning"));
    // The live level is set to 1 first, so the check below proves that Apply changed it to 2.
    Logger::getInstance().setLevel(1);
    Click("applyButton");
    EXPECT_EQ(Logger::getInstance().getLevel(), 2u);
    EXPECT_EQ(file_->content(), "[Logger]\nKivAgent=9\nKivSetTool=2\n");
    // Apply for the tool's own level writes the file and the live logger but sends no agent
    // command and shows no message.
    EXPECT_EQ(agent_.commands.size(), 1u);
    EXPECT_TRUE(messages_.empty());
    dialog_->Tabs()->setCurrentIndex(0);
    // Leaving and returning to the tab must not send the command again.
    dialog_->Tabs()->setCurrentIndex(2);
    QApplication::processEvents();
    EXPECT_EQ(agent_.commands.size(), 1u) << "command 6 only on the first display";
}

}  // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless one is already chosen, so the tests run without a
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // QApplication is created before gtest parses the arguments, and it may remove the Qt options
    // it recognises first.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
