// Events and rows written into bytes and read back, as they go from one
// thread to another in one run of memory.  Only this program reads what it
// wrote, on the same machine: values are copied as they lie in memory.
#pragma once

#include "drawing/layout.hpp"
#include "trace.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace timeline::packed {

template <typename T> void put(std::string& into, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    into.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T> T get(std::string_view& from)
{
    T value{};
    std::memcpy(&value, from.data(), sizeof value);
    from.remove_prefix(sizeof value);
    return value;
}

// A text's length, as it is packed before the text.
inline std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

// `size` bytes into `text`, in its storage.
inline void get_text(std::string_view& from, std::size_t size, std::string& text)
{
    text.assign(from.substr(0, size));
    from.remove_prefix(size);
}

// Each of `count` items packed one after another in `bytes`, unpacked
// with unpack(bytes, item) over the items of `items`, in their storage.
template <typename T> void unpack_all(std::string_view bytes, std::size_t count, std::vector<T>& items)
{
    items.resize(count);
    for (T& item : items)
        unpack(bytes, item);
}

} // namespace timeline::packed

namespace timeline {

// An event or a row as bytes, appended to `into`, to go to another thread
// with the items beside it.
void pack(const Event& e, std::string& into);
void pack(const Row& row, std::string& into);

// The item packed at the start of `from`, which then starts after it;
// written over the item, in its storage.
void unpack(std::string_view& from, Event& e);
void unpack(std::string_view& from, Row& row);

} // namespace timeline
