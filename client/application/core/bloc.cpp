/*
 * Registers machines for as long as they live, so that stopListening can reach them without being
 * given a list.
 */
#include "application/core/bloc.h"

#include <set>

namespace {

// The machines alive, all on the user-interface thread.
std::set<BlocBase *> &liveBlocs() {
    static std::set<BlocBase *> blocs;
    return blocs;
}

}  // namespace

BlocBase::BlocBase(QObject *parent) : QObject(parent) {
    liveBlocs().insert(this);
}

BlocBase::~BlocBase() {
    liveBlocs().erase(this);
}

void BlocBase::stopListening(QObject *receiver) {
    // The search covers all descendants but not the receiver itself, hence the prepend.
    QList<QObject *> receivers = receiver->findChildren<QObject *>();
    receivers.prepend(receiver);
    for (BlocBase *bloc : liveBlocs())
        for (QObject *r : receivers) disconnect(bloc, &BlocBase::stateChanged, r, nullptr);
}
