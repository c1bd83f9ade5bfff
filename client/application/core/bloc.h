#pragma once
// The one state-machine shape of the program: events go in, immutable states come out.
//
// - A state is published only when it differs by value from the current one.
// - Each event is handled the moment it is added, also while an earlier handler still waits for
//   an answer; handlers therefore overlap.
// - A handler that waited builds its next state from the state that is current when its answer
//   arrives (`awaitThen`), never from the one it saw when it started, so that overlapping
//   handlers do not undo each other's changes.
// - Answers that arrive after the machine is gone are dropped.
//
// Everything runs on the thread that owns the machine (the user-interface thread); futures
// handed to awaitThen may be fulfilled on any thread.
#include <QFuture>
#include <QObject>
#include <utility>

#include "domain/core/async.h"

class BlocBase : public QObject {
    Q_OBJECT

  public:
    explicit BlocBase(QObject *parent = nullptr);
    ~BlocBase() override;

    // Every machine stops calling the listeners that `receiver` or any object under it
    // registered, at once, though the objects live on until their deferred deletion (a page
    // closed by the navigator).
    static void stopListening(QObject *receiver);

  signals:
    // A new state was published; read it with state().
    void stateChanged();
};

template <class Event, class State>
class Bloc : public BlocBase {
  public:
    explicit Bloc(State initial, QObject *parent = nullptr)
        : BlocBase(parent), m_state(std::move(initial)) {}

    const State &state() const { return m_state; }

    void add(const Event &event) { onEvent(event); }

    // Calls `listener` with every state published from now on, while `receiver` lives.
    template <class Listener>
    QMetaObject::Connection listen(QObject *receiver, Listener listener) {
        return connect(this, &BlocBase::stateChanged, receiver,
                       [this, listener = std::move(listener)] { listener(m_state); });
    }

  protected:
    virtual void onEvent(const Event &event) = 0;

    void emitState(State next) {
        const bool first = m_firstAlways && !m_published;
        if (next == m_state && !first) return;
        m_published = true;
        m_state = std::move(next);
        emit stateChanged();
    }

    // For machines whose listeners must hear the first state even when it equals the initial
    // one (the shell applies its theme and language on it).
    void publishFirstStateAlways() { m_firstAlways = true; }

    // When `future` completes, publishes rebuild(current state, result). A cancelled future and a
    // machine destroyed in the meantime publish nothing.
    template <class T, class Rebuild>
    void awaitThen(QFuture<T> future, Rebuild rebuild) {
        whenDone(std::move(future), this, [this, rebuild = std::move(rebuild)](T result) {
            emitState(rebuild(m_state, std::move(result)));
        });
    }

  private:
    State m_state;
    bool m_firstAlways = false;
    bool m_published = false;
};
