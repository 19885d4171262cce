// Sums of counts that a trace gives, which a garbled or hostile trace can
// push past what the type holds: they stop at its end rather than wrap.
#pragma once

#include <limits>
#include <type_traits>

namespace timeline {

template <typename T> void add_saturating(T& sum, T add)
{
    static_assert(std::is_integral_v<T>);
    if (__builtin_add_overflow(sum, add, &sum))
        sum = add > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

} // namespace timeline
