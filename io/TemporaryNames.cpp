/*
 * Keeps the names of temporary files in a static table that a signal handler can walk without a
 * lock. In add() a slot goes from free through changing to live, and remove() frees it again; the
 * handler unlinks live slots only, so it never uses a half-copied name.
 */
#include "io/TemporaryNames.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tamrel {

namespace {

enum SlotState : int { freeSlot = 0, changing = 1, live = 2 };

struct Slot {
    std::atomic<int> state{freeSlot};
    char name[TemporaryNames::maxNameBytes];
};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free atomics");

Slot slots[TemporaryNames::slotCount];

constexpr int removingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls: unlink and raise.
extern "C" void removeTemporariesAndEnd(int signal) {
    const int savedErrno = errno;
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == live) {
            ::unlink(slot.name);
        }
    }
    // SA_RESETHAND has put back the default action; the signal, raised again, is delivered
    // once this handler returns and ends the process as it would have at first.
    ::raise(signal);
    errno = savedErrno;
}

}  // namespace

void TemporaryNames::removeOnSignals() {
    for (const int signal : removingSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndEnd;
        sigemptyset(&action.sa_mask);
        for (const int other : removingSignals) {
            // Blocks all three while the handler runs, so that a second one cannot interrupt the
            // removal.
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

int TemporaryNames::add(const std::string& name) {
    // The terminating NUL needs a byte too, so the longest name that fits has 4095 bytes.
    if (name.size() >= maxNameBytes) {
        return -1;
    }
    for (std::size_t i = 0; i < slotCount; ++i) {
        int expected = freeSlot;
        // Claims the slot in one step; a slot in any other state fails the exchange and the search
        // moves on.
        if (slots[i].state.compare_exchange_strong(expected, changing, std::memory_order_acq_rel)) {
            std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
            // Pairs with the acquire load in the handler: whoever sees live also sees the whole
            // name.
            slots[i].state.store(live, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TemporaryNames::remove(int slot) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slotCount) {
        return;
    }
    slots[slot].state.store(freeSlot, std::memory_order_release);
}

}  // namespace tamrel
