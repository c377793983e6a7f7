// The buffer budget against what it promises, over seeded random sequences
// of take, give back, wait and close by connections of every class: the
// total never passes its cap, the PC's reserve is always there, no holder
// passes its share (what woken strangers are promised counted as held), no
// waiter or promise outlives its connection, a woken stranger always gets
// what it was promised, a spent stranger never delays the PC or a known
// holder, phones never delay a session or the receiver past the phones'
// part of the known (nor those a phone past theirs), no waiter that could
// take what it waits for is left asleep but behind a neighbour's turn, and
// a stranger
// sheds only a connection of the address holding the most in a group
// holding more than its own, or in its own group one holding more than its
// own address, each past a fair part.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "admission/buffer_budget.hpp"

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

// Small enough that every bound is met often.
constexpr BufferLimits limits{.total = 1000,
                              .pc_reserve = 250,
                              .known = 375,
                              .per_known = 150,
                              .strangers = 375,
                              .per_stranger_group = 200,
                              .per_stranger_address = 100,
                              .sessions = 300,
                              .phones = 200,
                              .per_phone = 60};

std::vector<Holder> holders() {
  std::vector<Holder> out;
  for (const char* a : {"127.0.0.1", "::1"}) out.push_back(Holder::of(make_address(a)));
  // Two proofs at one address, one at another, one known by its address;
  // more phones than their part holds at their bound, a first pairer's.
  out.push_back({make_address("192.168.5.20"), Standing::known, "session:a"});
  out.push_back({make_address("192.168.5.20"), Standing::known, "owner:b"});
  out.push_back({make_address("fd00:5::30"), Standing::known, "owner:c"});
  out.push_back({make_address("192.168.5.40"), Standing::known});
  out.push_back({make_address("192.168.5.41"), Standing::known, "receiver"});
  for (const char* id : {"owner:d", "owner:e", "owner:f"}) out.push_back({make_address("192.168.5.50"), Standing::known, id});
  // Strangers: many addresses of one /64, two of another, IPv4 aliases.
  for (const char* a : {"fd00:66::1", "fd00:66::2", "fd00:66::3", "fd00:66::4", "fd00:66::5", "fd00:67::1",
                        "fd00:67::2", "192.168.5.101", "192.168.5.102", "192.168.5.103"}) {
    out.push_back({make_address(a), Standing::stranger});
  }
  // Other local accounts: one group each, whatever loopback address.
  out.push_back({make_address("127.0.0.2"), Standing::stranger, "uid:65534"});
  out.push_back({make_address("127.0.3.4"), Standing::stranger, "uid:65534"});
  out.push_back({make_address("::1"), Standing::stranger, "uid:65533"});
  return out;
}

std::size_t own_bound(const Holder& h) {
  return h.phone() ? limits.per_phone : limits.per_known;
}

std::string bound_key(const Holder& h) {
  if (h.standing == Standing::known) return h.identity.empty() ? h.address.to_string() : "#" + h.identity;
  return h.address.to_string();
}

struct Conn {
  Holder holder;
  bool open = true;
  std::size_t held = 0;
  BufferBudget::WaitId wait = 0;
  bool waiting = false;
  std::size_t wants = 0;
  BufferBudget::WaitId promise = 0;  // the wait that woke it, while it has not taken
  std::size_t promised = 0;
  BufferBudget::ShedId shed = 0;
  bool shed_asked = false;
  std::size_t holds() const { return held + promised; }
};

class Model {
 public:
  explicit Model(unsigned seed) : rng_(seed), holders_(holders()) {}

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      step();
      check();
    }
    while (!conns_.empty()) close(*conns_.back());
    EXPECT_EQ(budget_.in_use(), 0u);
    EXPECT_EQ(budget_.waiting(), 0u);
    EXPECT_EQ(budget_.promised(), 0u);
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Conn& some_conn() {
    if (conns_.size() < 4 || (conns_.size() < 40 && pick(8) == 0)) {
      conns_.push_back(std::make_unique<Conn>(Conn{holders_[pick(holders_.size())]}));
      Conn& c = *conns_.back();
      c.shed = budget_.shed_with(c.holder, [this, &c] { shed(c); });
      return c;
    }
    return *conns_[pick(conns_.size())];
  }

  void step() {
    Conn& c = some_conn();
    if (c.promise != 0) return pick(6) == 0 ? close(c) : claim(c);
    switch (pick(10)) {
      case 0:
        return close(c);
      case 1:
      case 2:
      case 3:
        if (c.held > 0) {
          const std::size_t n = 1 + pick(c.held);
          c.held -= n;
          budget_.give_back(c.holder, n);
        }
        return;
      default:
        if (!c.waiting) take(c, 1 + pick(120));
    }
  }

  void take(Conn& c, std::size_t n) {
    if (c.holder.stranger() && pick(3) == 0) {
      // A flood's pattern: the stranger's own address, its group or the
      // class spent, and a neighbour of the group asking.
      return take_as_many(c);
    }
    take_one(c, n);
  }

  // Its address takes until it is refused; then the one asking waits.
  void take_as_many(Conn& c) {
    for (int i = 0; i < 8 && c.open && !c.waiting; ++i) {
      const std::size_t before = c.held;
      take_one(c, 10 + pick(40));
      if (c.held == before) return;
    }
  }

  void take_one(Conn& c, std::size_t n) {
    const Holder& h = c.holder;
    const std::size_t pc_held = held_where([](const Conn& o) { return o.holder.standing == Standing::pc; });
    const std::size_t known_held = held_where([](const Conn& o) { return o.holder.standing == Standing::known; });
    const std::size_t phones_held = held_where([](const Conn& o) { return o.holder.phone(); });
    const std::size_t own = held_where([&](const Conn& o) { return same_bound(o.holder, h); });
    const std::optional<bool> room_by_shedding = could_shed_for(h, n);
    const std::size_t busiest_before = busiest_in_group(h);
    const std::size_t shed_before = shed_.size();
    asker_ = &c;
    const bool taken = budget_.try_take(h, n);
    asker_ = nullptr;
    if (taken) {
      c.held += n;
      return;
    }
    if (room_by_shedding == true) {
      EXPECT_EQ(shed_.size(), shed_before + 1) << "a stranger within its address's share shed nothing, though it could";
    } else if (room_by_shedding == false) {
      EXPECT_EQ(shed_.size(), shed_before) << "shed for a stranger that could not be let in by it, or whose turn it was not "
                                           << "(its group's busiest held " << busiest_before << ")";
    }
    if (h.standing == Standing::pc) {
      EXPECT_GT(pc_held + n, limits.pc_reserve) << "the PC was refused within its reserve";
    }
    if (h.standing == Standing::known && pc_held <= limits.pc_reserve) {
      // Its own part of the class, which the other part's bound leaves it
      // whatever that part holds.
      const std::size_t part = h.phone() ? phones_held : known_held - phones_held;
      const std::size_t part_bound = h.phone() ? limits.phones : limits.sessions;
      const std::size_t others_bound = h.phone() ? limits.sessions : limits.phones;
      EXPECT_TRUE(own + n > own_bound(h) || part + n > part_bound || part + n > limits.known - others_bound)
          << (h.phone() ? "a phone" : "a session") << " was refused within its bound and what the "
          << (h.phone() ? "sessions" : "phones") << " leave of the class";
    }
    // A session waits with what it could not take: stops reading.
    if (pick(2) == 0) return;
    c.waiting = true;
    c.wants = n;
    c.wait = budget_.when_free(h, n, [this, &c] { woken(c); });
  }

  // A session takes again what it waited for when its turn on its thread
  // comes: a stranger woken from its queue finds it promised.
  void woken(Conn& c) {
    EXPECT_TRUE(c.open) << "a waiter outlived its connection";
    EXPECT_TRUE(c.waiting) << "woken twice";
    c.waiting = false;
    if (c.holder.stranger() && c.wait != 0) {
      c.promise = c.wait;
      c.promised = c.wants;
    }
    c.wait = 0;
    woken_.push_back(&c);
  }

  // What it was promised, less or more of it now and then (a request that
  // changed meanwhile).
  void claim(Conn& c) {
    std::size_t n = c.wants;
    if (pick(4) == 0) n = 1 + pick(c.wants);
    if (pick(8) == 0) n = c.wants + 1 + pick(40);
    const std::size_t promised = std::exchange(c.promised, 0);
    if (n <= promised) {
      c.held += n;  // before: what it gives back meanwhile is seen with it held
      EXPECT_TRUE(budget_.try_take(c.holder, n, std::exchange(c.promise, 0)))
          << "a woken stranger was refused the " << n << " bytes it was promised";
      return;
    }
    claiming_ = true;  // refused, it asks for a shed as anyone does, unseen here
    if (budget_.try_take(c.holder, n, std::exchange(c.promise, 0))) c.held += n;
    claiming_ = false;
  }

  std::size_t group_held(const Holder& of) const {
    return held_where([&](const Conn& o) { return o.holder.stranger() && stranger_group(o.holder) == stranger_group(of); });
  }
  // What an address holds within its group.
  std::size_t member_held(const Holder& of) const {
    return held_where([&](const Conn& o) {
      return o.holder.stranger() && o.holder.address == of.address && stranger_group(o.holder) == stranger_group(of);
    });
  }
  // An address (within its group) that holds bytes and still has a connection to shed.
  bool sheddable(const Holder& of) const {
    return member_held(of) > 0 && std::any_of(conns_.begin(), conns_.end(), [&](const auto& o) {
             return o->holder.stranger() && o->shed != 0 && !o->shed_asked && o->holder.address == of.address &&
                    stranger_group(o->holder) == stranger_group(of);
           });
  }
  // The most any sheddable address of the group holds.
  std::size_t busiest_in_group(const Holder& of) const {
    std::size_t most = 0;
    for (const auto& o : conns_) {
      if (o->holder.stranger() && stranger_group(o->holder) == stranger_group(of) && sheddable(o->holder)) {
        most = std::max(most, member_held(o->holder));
      }
    }
    return most;
  }
  // A fair part of a group's share, never above half of what the groups
  // holding bytes hold on average.
  std::size_t shed_floor() const {
    std::map<std::string, std::size_t> groups;
    for (const auto& o : conns_) {
      if (o->holder.stranger() && o->holds() > 0) groups[stranger_group(o->holder).to_string()] += o->holds();
    }
    const std::size_t strangers = held_where([](const Conn& o) { return o.holder.stranger(); });
    return std::min(limits.per_stranger_group / policy::stranger_shed_floor_parts,
                    strangers / std::max<std::size_t>(1, groups.size()) / 2);
  }

  // The most a group with an address to shed holds.
  std::size_t busiest_group() const {
    std::size_t most = 0;
    for (const auto& o : conns_) {
      if (o->holder.stranger() && sheddable(o->holder)) most = std::max(most, group_held(o->holder));
    }
    return most;
  }
  bool waits_in_group(const Holder& of) const {
    return std::any_of(conns_.begin(), conns_.end(), [&](const auto& o) {
      return o->waiting && o->holder.stranger() && stranger_group(o->holder) == stranger_group(of);
    });
  }

  // Within its own address's share, its group's or the strangers' bound in
  // the way, and a connection to shed: of another group holding more than
  // its own, else of an address of its own group holding more than its own.
  // Unknown while a neighbour of its group waits: it may be that one's turn.
  std::optional<bool> could_shed_for(const Holder& h, std::size_t n) const {
    if (!h.stranger()) return false;
    if (waits_in_group(h)) return std::nullopt;
    const std::size_t floor = shed_floor();
    const std::size_t address_held = held_where([&](const Conn& o) {
      return o.holder.stranger() && o.holder.address == h.address;
    });
    const std::size_t own_group = group_held(h);
    const std::size_t strangers = held_where([](const Conn& o) { return o.holder.stranger(); }) + earmark();
    const std::size_t others = held_where([](const Conn& o) { return !o.holder.stranger(); });
    const std::size_t known = held_where([](const Conn& o) { return o.holder.standing == Standing::known; });
    if (address_held + n > limits.per_stranger_address) return false;
    if (others + n > limits.total || known + n > limits.total - limits.pc_reserve) return false;
    const bool group_spent = own_group + n > limits.per_stranger_group;
    if (!group_spent && strangers + n <= limits.strangers) return false;
    if (!group_spent) {
      const std::size_t most = busiest_group();
      if (most > own_group) {  // another group's, whose address to shed holds a fair part too
        for (const auto& o : conns_) {
          if (o->holder.stranger() && sheddable(o->holder) && group_held(o->holder) == most) {
            return most >= floor && busiest_in_group(o->holder) >= floor;
          }
        }
      }
    }
    const std::size_t busiest = busiest_in_group(h);
    return busiest > member_held(h) && busiest >= floor;
  }

  // A session posts its close; the model closes it after the step. Shed
  // outside a take, or in a take that claims a promise, it is for a
  // stranger waiting its turn, unseen here.
  void shed(Conn& c) {
    EXPECT_TRUE(c.open) << "a closed connection was shed";
    EXPECT_FALSE(c.shed_asked) << "shed twice";
    EXPECT_TRUE(c.holder.stranger());
    const std::size_t floor = shed_floor();
    if (claiming_) {
      c.shed_asked = true;
      shed_.push_back(&c);
      return;
    }
    if (!asker_) {
      EXPECT_TRUE(std::any_of(conns_.begin(), conns_.end(), [](const auto& o) {
        return o->waiting && o->holder.stranger();
      })) << "shed with no stranger asking or waiting";
    } else if (stranger_group(c.holder) == stranger_group(asker_->holder)) {
      EXPECT_GT(member_held(c.holder), member_held(asker_->holder))
          << "shed in its own group from an address holding no more than the asker's";
    } else {
      EXPECT_GT(group_held(c.holder), group_held(asker_->holder)) << "shed from a group holding no more than the asker's";
      EXPECT_GE(group_held(c.holder), floor) << "shed from a group below a fair part";
      EXPECT_EQ(group_held(c.holder), busiest_group()) << "shed from a group not holding the most";
    }
    EXPECT_GE(member_held(c.holder), floor) << "shed from an address below a fair part";
    EXPECT_EQ(member_held(c.holder), busiest_in_group(c.holder)) << "shed from an address not the group's busiest";
    c.shed_asked = true;
    shed_.push_back(&c);
  }

  // A closed connection is kept aside, so that a wake that still came for
  // it is seen.
  void close(Conn& c) {
    c.open = false;
    budget_.cancel(c.wait);
    c.promised = 0;
    budget_.cancel(std::exchange(c.promise, 0));
    budget_.stop_shedding(c.holder, std::exchange(c.shed, 0));
    c.waiting = false;
    budget_.give_back(c.holder, std::exchange(c.held, 0));
    auto it = std::find_if(conns_.begin(), conns_.end(), [&](const auto& p) { return p.get() == &c; });
    closed_.push_back(std::move(*it));
    conns_.erase(it);
  }

  void check() {
    for (auto shed = std::exchange(shed_, {}); Conn* c : shed) {
      if (c->open) close(*c);
    }
    // Retries of the woken run after the step, outside the budget's call;
    // a woken stranger now and then later, its bytes promised meanwhile.
    for (auto shed = std::exchange(shed_, {}); Conn* c : shed) {
      if (c->open) close(*c);
    }
    for (auto woken = std::exchange(woken_, {}); Conn* c : woken) {
      if (!c->open) continue;
      if (c->promise != 0) {
        if (pick(3) != 0) claim(*c);
        continue;
      }
      asker_ = c;
      if (budget_.try_take(c->holder, c->wants)) c->held += c->wants;
      asker_ = nullptr;
    }
    // Promised bytes count as held in every bound.
    std::size_t total = 0, non_pc = 0, known = 0, phones = 0, strangers = 0, waiting = 0, promised = 0;
    std::map<std::string, std::size_t> per_known, per_address, per_group;
    for (const auto& c : conns_) {
      const std::size_t holds = c->holds();
      total += holds;
      promised += c->promised;
      waiting += c->waiting ? 1 : 0;
      const Holder& h = c->holder;
      if (h.standing != Standing::pc) non_pc += holds;
      if (h.standing == Standing::known) {
        known += holds;
        phones += h.phone() ? holds : 0;
        per_known[bound_key(h)] += holds;
      }
      if (h.standing == Standing::stranger) {
        strangers += holds;
        per_address[h.address.to_string()] += holds;
        per_group[stranger_group(h).to_string()] += holds;
      }
    }
    // Beside the promises, what the strangers' class has free may be held
    // for the waiter whose turn it is.
    ASSERT_GE(budget_.promised(), promised) << "a promise was lost";
    const std::size_t earmark = budget_.promised() - promised;
    const bool stranger_waits =
        std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->waiting && c->holder.stranger(); });
    ASSERT_TRUE(earmark == 0 || stranger_waits) << "a promise outlived its waiter";
    ASSERT_EQ(budget_.in_use(), total + earmark);
    ASSERT_LE(total + earmark, limits.total);
    ASSERT_LE(non_pc + earmark, limits.total - limits.pc_reserve) << "the PC's reserve was taken";
    ASSERT_LE(known, limits.known);
    ASSERT_LE(phones, limits.phones) << "phones together past their part of the known";
    ASSERT_LE(known - phones, limits.sessions) << "sessions and the receiver past their part of the known";
    ASSERT_LE(strangers + earmark, limits.strangers);
    for (const auto& [key, n] : per_known) ASSERT_LE(n, key.starts_with("#owner:") ? limits.per_phone : limits.per_known) << key;
    for (const auto& [key, n] : per_address) ASSERT_LE(n, limits.per_stranger_address) << key;
    for (const auto& [key, n] : per_group) ASSERT_LE(n, limits.per_stranger_group) << key;
    ASSERT_EQ(budget_.waiting(), waiting) << "waits of closed connections, or lost ones";
    // Every give-back woke whom it let in: a waiter that could take what it
    // wants now was left asleep.
    for (const auto& c : conns_) {
      if (!c->waiting) continue;
      const Holder& h = c->holder;
      const std::size_t n = c->wants;
      // The earmark keeps out strangers only.
      const std::size_t held_back = h.stranger() ? earmark : 0;
      bool fits = total + held_back + n <= limits.total;
      if (h.standing != Standing::pc) fits = fits && non_pc + held_back + n <= limits.total - limits.pc_reserve;
      if (h.standing == Standing::known) {
        fits = fits && known + n <= limits.known && per_known[bound_key(h)] + n <= own_bound(h) &&
               (h.phone() ? phones + n <= limits.phones : known - phones + n <= limits.sessions);
      }
      if (h.standing == Standing::stranger) {
        fits = fits && strangers + earmark + n <= limits.strangers &&
               per_address[h.address.to_string()] + n <= limits.per_stranger_address &&
               per_group[stranger_group(h).to_string()] + n <= limits.per_stranger_group;
      }
      // A stranger may wait its turn behind a neighbour of its group that does not fit.
      if (fits && h.stranger() && behind_in_group(*c, per_address, per_group, strangers + earmark, non_pc + earmark,
                                                    total + earmark)) {
        continue;
      }
      ASSERT_FALSE(fits) << "a waiter of " << n << " at " << h.address.to_string() << " was not woken";
    }
  }

  // Another waiter of the same group that could not take what it waits for.
  bool behind_in_group(const Conn& c, std::map<std::string, std::size_t>& per_address,
                       std::map<std::string, std::size_t>& per_group, std::size_t strangers, std::size_t non_pc,
                       std::size_t total) const {
    for (const auto& o : conns_) {
      if (o.get() == &c || !o->waiting || !o->holder.stranger()) continue;
      if (stranger_group(o->holder) != stranger_group(c.holder)) continue;
      const std::size_t n = o->wants;
      const bool fits = total + n <= limits.total && non_pc + n <= limits.total - limits.pc_reserve &&
                        strangers + n <= limits.strangers &&
                        per_address[o->holder.address.to_string()] + n <= limits.per_stranger_address &&
                        per_group[stranger_group(o->holder).to_string()] + n <= limits.per_stranger_group;
      if (!fits) return true;
    }
    return false;
  }

  // What the strangers' class holds for the waiter whose turn it is,
  // beside the promises made.
  std::size_t earmark() const {
    std::size_t promised = 0;
    for (const auto& c : conns_) promised += c->promised;
    return budget_.promised() - promised;
  }

  template <class Pred>
  std::size_t held_where(Pred pred) const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += pred(*c) ? c->holds() : 0;
    return n;
  }

  static bool same_bound(const Holder& a, const Holder& b) {
    return a.standing == b.standing && bound_key(a) == bound_key(b);
  }

  std::mt19937 rng_;
  std::vector<Holder> holders_;
  BufferBudget budget_{limits};
  std::vector<std::unique_ptr<Conn>> conns_;  // open
  std::vector<std::unique_ptr<Conn>> closed_;
  std::vector<Conn*> woken_;
  std::vector<Conn*> shed_;
  Conn* asker_ = nullptr;
  bool claiming_ = false;
};

TEST(BufferBudgetModel, RandomSequencesKeepEveryBound) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(seed).run(2000);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace velto::admission
