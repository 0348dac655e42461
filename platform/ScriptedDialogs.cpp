/*
 * Implements the scripted dialog service. The constructor makes this object the dialog service and
 * keeps the one it replaced; the destructor puts that one back before reporting any expectations
 * still queued. Answer and Expect append to one queue. Show records each box, takes the front
 * expectation, checks its kind and text and that its result is one of the box's buttons, and
 * reports each mismatch through the failure hook. The name functions supply the wording of those
 * reports.
 */
#include "platform/ScriptedDialogs.h"

namespace {

// True only when result is a button of the set: mrCancel against mbYesNo gives false, and so does
// any button set not listed.
bool Offers(TMsgDlgButtons buttons, int result) {
    switch (buttons) {
    case mbOK:
        return result == mrOk;
    case mbOKCancel:
        return result == mrOk || result == mrCancel;
    case mbYesNo:
        return result == mrYes || result == mrNo;
    }
    return false;
}

std::string Describe(TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) {
    return std::string(MsgDlgTypeName(type)) + " box [" + MsgDlgButtonsName(buttons) + "] \"" +
           text.toStdString() + "\"";
}

} // namespace

const char* MsgDlgTypeName(TMsgDlgType type) {
    switch (type) {
    case mtError:
        return "error";
    case mtInformation:
        return "information";
    case mtConfirmation:
        return "confirmation";
    }
    return "?";
}

const char* MsgDlgButtonsName(TMsgDlgButtons buttons) {
    switch (buttons) {
    case mbOK:
        return "OK";
    case mbOKCancel:
        return "OK, Cancel";
    case mbYesNo:
        return "Yes, No";
    }
    return "?";
}

TScriptedDialogs::TScriptedDialogs(FailureHook onFailure)
    : onFailure_(std::move(onFailure)), previous_(SetDialogService(this)) {}

TScriptedDialogs::~TScriptedDialogs() {
    SetDialogService(previous_);
    if (!queue_.empty())
        onFailure_(std::to_string(queue_.size()) + " expected message box(es) never shown");
}

void TScriptedDialogs::Answer(int result) {
    queue_.push_back({std::nullopt, std::nullopt, result, {}});
}

void TScriptedDialogs::Expect(TMsgDlgType type, const QString& text, int result,
                              std::function<void()> whileOpen) {
    queue_.push_back({type, text, result, std::move(whileOpen)});
}

int TScriptedDialogs::Show(TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) {
    shown_.push_back({type, text, buttons});
    const std::string box = Describe(type, text, buttons);
    if (queue_.empty()) {
        onFailure_("unexpected " + box);
        return EscapeResult(buttons);
    }
    // Copied and popped before WhileOpen runs, so boxes it brings up meet the expectations behind
    // this one and do not see this one again.
    const TExpected expected = queue_.front();
    queue_.pop_front();
    // A field left empty by Answer matches anything. A wrong kind or text is reported, but the box
    // is still answered with the expected result.
    if ((expected.Type && *expected.Type != type) || (expected.Text && *expected.Text != text))
        onFailure_("expected " +
                   Describe(expected.Type.value_or(type), expected.Text.value_or(text), buttons) +
                   ", shown " + box);
    // A result the box cannot give is not returned; the box is answered with its escape button, as
    // an unexpected one is.
    if (!Offers(buttons, expected.Result)) {
        onFailure_("answer " + std::to_string(expected.Result) + " is not a button of " + box);
        return EscapeResult(buttons);
    }
    if (expected.WhileOpen)
        expected.WhileOpen(); // boxes it brings up take the expectations behind this one
    return expected.Result;
}
