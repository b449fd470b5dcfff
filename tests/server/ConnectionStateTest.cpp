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
    {State::handshaking, Event::pairAsked, State::handshakingPairPending},
    {State::handshaking, Event::pairAnswered, std::nullopt},
    {State::handshaking, Event::authenticated, State::established},
    {State::handshaking, Event::closed, State::closed},
    // Frames wait while the user decides, so no auth can arrive then; one pair request at a time.
    {State::handshakingPairPending, Event::authenticated, std::nullopt},
    {State::handshakingPairPending, Event::pairAsked, std::nullopt},
    {State::handshakingPairPending, Event::pairAnswered, State::handshaking},
    {State::handshakingPairPending, Event::closed, State::closed},
    // A second auth must never replace the session.
    {State::established, Event::authenticated, std::nullopt},
    {State::established, Event::pairAsked, State::establishedPairPending},
    {State::established, Event::closed, State::closed},
    {State::establishedPairPending, Event::pairAnswered, State::established},
    {State::establishedPairPending, Event::authenticated, std::nullopt},
    {State::establishedPairPending, Event::closed, State::closed},
    // Closed is final: a second close does nothing, and a late pair answer finds nobody.
    {State::closed, Event::closed, std::nullopt},
    {State::closed, Event::pairAnswered, std::nullopt},
    {State::closed, Event::started, std::nullopt},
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
