// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a terminal that closes) end the program as the
// tray's "quit" does, so its exit runs in the usual order instead of being cut off, whenever
// they come. The handler only notes the signal and writes a byte to a socket pair; once the
// Qt application exists, a notifier on the main thread reads it and calls the quit action
// from the event loop. A start that is signalled before its event loop runs checks the note
// and ends before it makes any window.
//
// The handlers are the process's own, installed once and kept until it ends. Everything but
// the handler itself runs on the main thread.
#pragma once

#include <functional>

namespace kelmo {

// First thing in `main`: from here on the three signals are noted instead of ending the
// process. One that is ignored already (`nohup`) stays ignored. Without a socket pair the
// signals keep their default actions.
void install_quit_signals();

// Whether one of the signals has come since `install_quit_signals`.
bool quit_requested();

// Right after the Qt application is made: each signal from then on wakes the event loop,
// which calls the quit action.
void listen_for_quit_signals();

// The action a signal takes from the event loop; empty for none (the note stays).
void set_quit_action(std::function<void()> quit);

}  // namespace kelmo
