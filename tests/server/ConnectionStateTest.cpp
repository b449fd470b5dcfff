// The connection's one transition function: which events each state allows and where they lead.

#include "VEQTandrel/server/VEQConnection.h"

#include <gtest/gtest.h>

#include <optional>

namespace veq {
namespace veqtest {
namespace {

using State = VEQConnection::State;
using Event = VEQConnection::Event;

struct TransitionCase {
    State from;
    Event event;
    std::optional<State> to;
};

const TransitionCase kTransitions[] = {
    {State::created, Event::started, State::handshaking},
    {State::created, Event::authenticated, std::nullopt},
    {State::created, Event::closed, State::closed},
    {State::handshaking, Event::started, std::nullopt},
    {State::handshaking, Event::requestStarted, State::handshakingBusy},
    {State::handshaking, Event::requestAnswered, std::nullopt},
    {State::handshaking, Event::userAsked, std::nullopt},
    {State::handshaking, Event::authenticated, State::established},
    {State::handshaking, Event::closed, State::closed},
    // Frames wait while a request is out, so no auth can arrive then; one request at a time.
    {State::handshakingBusy, Event::authenticated, std::nullopt},
    {State::handshakingBusy, Event::requestStarted, std::nullopt},
    {State::handshakingBusy, Event::userAsked, State::handshakingAwaitingUser},
    {State::handshakingBusy, Event::requestAnswered, State::handshaking},
    {State::handshakingBusy, Event::closed, State::closed},
    {State::handshakingAwaitingUser, Event::userAsked, std::nullopt},
    {State::handshakingAwaitingUser, Event::authenticated, std::nullopt},
    {State::handshakingAwaitingUser, Event::requestAnswered, State::handshaking},
    {State::handshakingAwaitingUser, Event::closed, State::closed},
    // A second auth must never replace the session.
    {State::established, Event::authenticated, std::nullopt},
    {State::established, Event::requestStarted, State::establishedBusy},
    {State::established, Event::closed, State::closed},
    {State::establishedBusy, Event::userAsked, State::establishedAwaitingUser},
    {State::establishedBusy, Event::requestAnswered, State::established},
    {State::establishedBusy, Event::authenticated, std::nullopt},
    {State::establishedBusy, Event::closed, State::closed},
    {State::establishedAwaitingUser, Event::requestAnswered, State::established},
    {State::establishedAwaitingUser, Event::requestStarted, std::nullopt},
    {State::establishedAwaitingUser, Event::closed, State::closed},
    // Closed is final: a second close does nothing, a late answer finds nobody, and a question for
    // a phone that has gone is not shown.
    {State::closed, Event::closed, std::nullopt},
    {State::closed, Event::requestAnswered, std::nullopt},
    {State::closed, Event::userAsked, std::nullopt},
    {State::closed, Event::started, std::nullopt},
    // Only a connection that has not authenticated and whose question is not on screen makes room;
    // once claimed for that, its question can no longer be shown.
    {State::created, Event::displaced, std::nullopt},
    {State::handshaking, Event::displaced, State::closed},
    {State::handshakingBusy, Event::displaced, State::closed},
    {State::handshakingAwaitingUser, Event::displaced, std::nullopt},
    {State::established, Event::displaced, std::nullopt},
    {State::establishedBusy, Event::displaced, std::nullopt},
    {State::establishedAwaitingUser, Event::displaced, std::nullopt},
    {State::closed, Event::displaced, std::nullopt},
};

TEST(ConnectionStateTest, EachEventLeadsWhereItMayAndNowhereElse) {
    for (const auto& c : kTransitions) {
        EXPECT_EQ(VEQConnection::next(c.from, c.event), c.to)
            << "from " << static_cast<int>(c.from) << " on " << static_cast<int>(c.event);
    }
}

} // namespace
} // namespace veqtest
} // namespace veq
