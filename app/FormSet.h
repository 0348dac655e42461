// The program's twenty forms: created once in their start-up order, the main window first, each held
// by the global of its name, and destroyed in the reverse order, which clears the globals again; the
// telephony library, which their line devices used, is let go after them. An exit signal goes to the main
// window; one that comes before it exists waits for it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QWidget>

class TFormSet {
public:
    TFormSet() = default;
    ~TFormSet(); // destroys those left
    TFormSet(const TFormSet&) = delete;
    TFormSet& operator=(const TFormSet&) = delete;

    // Creates all twenty, then passes on a signal that came before the main window was there.
    void CreateForms();
    // A termination signal: the main window's exit, once it exists; until then the first one is kept.
    void ExitOnSignal(int signal);
    // A signal came while there was no main window.
    bool Signalled() const { return signal_ != 0; }
    const std::vector<QWidget*>& Forms() const { return order_; }
    // Destroys the forms, the last created first.
    void DestroyForms();

private:
    template <class T> void Create(T*& global);

    struct TEntry {
        std::unique_ptr<QWidget> Form;
        std::function<void()> ClearGlobal;
    };
    std::vector<TEntry> entries_;
    std::vector<QWidget*> order_;
    int signal_ = 0; // the first exit signal that came before the main window was there
};
