#pragma once

// A login window stand-in that records what the shell asks of it, and a helper that answers
// the next modal alert.

#include "shell/LoginHost.h"

#include <QString>
#include <QStringList>

#include <memory>

/// Records the shell's calls; its answers are set by the test.
class RecordingLoginHost : public LoginHost
{
public:
    struct State {
        QStringList calls;
        bool visible = false;
        std::optional<QString> federationHost;
        std::shared_ptr<BKHAPIClient> api;
    };
    explicit RecordingLoginHost(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void showWindow() override { record("showWindow"); m_state->visible = true; }
    void showForReauthentication(const QString& authUrl) override
    {
        record("showForReauthentication " + authUrl);
        m_state->visible = true;
    }
    void hideWindow() override { record("hideWindow"); m_state->visible = false; }
    bool isWindowVisible() const override { return m_state->visible; }
    void setConnectingState(bool connecting) override { record(connecting ? "connecting" : "notConnecting"); }
    void clearPostponedMessage() override { record("clearPostponedMessage"); }
    std::optional<QString> federationSignOutHost() const override { return m_state->federationHost; }
    void resetSignInKind() override { record("resetSignInKind"); }
    std::shared_ptr<BKHAPIClient> api() const override { return m_state->api; }
    void forgetPasswordUnlessRemembered() override { record("forgetPasswordUnlessRemembered"); }
    void restoreSavedLogin() override { record("restoreSavedLogin"); }
    void resetWebView() override { record("resetWebView"); }
    void setSelfClose(bool selfClose) override { record(selfClose ? "selfClose" : "noSelfClose"); }

private:
    void record(const QString& call) { m_state->calls.append(call); }
    std::shared_ptr<State> m_state;
};

struct AlertSeen {
    QString title;
    QString text;
    QStringList buttons;
};

class QTimer;

/// Waits for the next modal alert, notes it and presses the button titled `button`.
/// Call before the code that runs the alert; the answer is given from the event loop. The
/// returned watch deletes itself once it has answered; delete it to stop waiting.
/// `picture`: also saved as pictures/shell/<picture>.png in the build folder, as it is shown.
QTimer* answerNextAlert(const QString& button, AlertSeen* seen, const QString& picture = {});

class QProcess;

/// The process name of the stand-in editor: a copy of sleep named after this test process, so
/// that no other test's processes pass for it.
QString standInEditorName();
/// A stand-in editor holding `files` open (descriptors 3, 4, …) for two minutes; nullptr when it
/// did not start.
std::unique_ptr<QProcess> startStandInEditor(const QStringList& files);
