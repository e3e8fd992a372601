/*
 * Checks at compile time that the event variant and the tag-text table both have
 * EVENT_VARIANT_COUNT entries, so indexing the table by v.index() stays in range.
 */
#include "event.h"

#include <type_traits>

namespace vesk {

static_assert(std::variant_size_v<decltype(Event::v)> == EVENT_VARIANT_COUNT);
static_assert(std::size(EVENT_TYPE_NAMES) == EVENT_VARIANT_COUNT);

const char* Event::type_name() const { return EVENT_TYPE_NAMES[v.index()]; }

const TimerId& Event::timer_id() const {
  return std::visit(
      [](const auto& e) -> const TimerId& {
        using T = std::decay_t<decltype(e)>;
        // The two timer-definition variants keep the id inside their spec; every other variant has
        // its own timer_id field.
        if constexpr (std::is_same_v<T, TimerCreated> || std::is_same_v<T, TimerUpdated>) {
          return e.spec.id;
        } else {
          return e.timer_id;
        }
      },
      v);
}

}  // namespace vesk
