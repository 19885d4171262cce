#include "engine/packing.hpp"

#include <concepts>
#include <optional>
#include <type_traits>

namespace timeline {

namespace {

    // Each packed type's fields, said once: packing and unpacking both walk
    // them, in this order.  A value is copied as it lies in memory; a text,
    // a list or a set of bits follows its length.
    template <typename E, typename Walk>
    requires std::same_as<std::remove_const_t<E>, Event>
    void fields(E& e, Walk&& walk)
    {
        walk(e.kind, e.fate, e.origin, e.woke, e.pid, e.other, e.life, e.other_life, e.fd, e.count, e.time,
            e.line, e.ends_wait, e.result, e.seconds, e.asked, e.caused_at, e.signal, e.text, e.path, e.error,
            e.sources);
    }

    template <typename N, typename Walk>
    requires std::same_as<std::remove_const_t<N>, Note>
    void fields(N& note, Walk&& walk)
    {
        walk(note.style, note.quoted, note.quoted_end, note.aside, note.text);
    }

    template <typename C, typename Walk>
    requires std::same_as<std::remove_const_t<C>, Cell>
    void fields(C& cell, Walk&& walk)
    {
        walk(cell.column, cell.critical);
        fields(cell.note, walk);
    }

    template <typename R, typename Walk>
    requires std::same_as<std::remove_const_t<R>, Row>
    void fields(R& row, Walk&& walk)
    {
        walk(row.shape, row.time, row.from, row.to, row.since, row.critical, row.alive);
        fields(row.label, walk);
        walk(row.cells);
    }

    // The bytes of a batch are appended a field at a time: a few dozen
    // small copies, which the compiler makes as cheap as one.
    struct FieldWriter {
        std::string& into;

        template <typename... T> void operator()(const T&... values) { (put(values), ...); }

        template <typename T> void put(const T& value)
        {
            static_assert(std::is_trivially_copyable_v<T>);
            into.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        void put(const std::string& text)
        {
            put(packed::size32(text.size()));
            into.append(text);
        }
        template <typename T> void put(const std::optional<T>& value)
        {
            put(value.has_value());
            put(value.value_or(T{}));
        }
        void put(const std::vector<bool>& bits)
        {
            put(packed::size32(bits.size()));
            for (const bool bit : bits)
                into.push_back(bit ? '\1' : '\0');
        }
        void put(const std::vector<Source>& sources)
        {
            put(packed::size32(sources.size()));
            for (const Source& s : sources)
                put(s);
        }
        void put(const std::vector<Cell>& cells)
        {
            put(packed::size32(cells.size()));
            for (const Cell& cell : cells)
                fields(cell, *this);
        }
    };

    struct FieldReader {
        std::string_view& from;

        template <typename... T> void operator()(T&... values) { (get(values), ...); }

        template <typename T> void get(T& value)
        {
            static_assert(std::is_trivially_copyable_v<T>);
            value = packed::get<T>(from);
        }
        void get(std::string& text) { packed::get_text(from, packed::get<std::uint32_t>(from), text); }
        template <typename T> void get(std::optional<T>& value)
        {
            const bool has = packed::get<bool>(from);
            const T kept = packed::get<T>(from);
            value = has ? std::optional<T>(kept) : std::nullopt;
        }
        void get(std::vector<bool>& bits)
        {
            bits.resize(packed::get<std::uint32_t>(from));
            for (std::size_t i = 0; i < bits.size(); ++i)
                bits[i] = from[i] != '\0';
            from.remove_prefix(bits.size());
        }
        void get(std::vector<Source>& sources)
        {
            sources.resize(packed::get<std::uint32_t>(from));
            for (Source& s : sources)
                get(s);
        }
        void get(std::vector<Cell>& cells)
        {
            cells.resize(packed::get<std::uint32_t>(from));
            for (Cell& cell : cells)
                fields(cell, *this);
        }
    };

} // namespace

// Each walks the fields in place: they are called for every event and row.
void pack(const Event& e, std::string& into) { fields(e, FieldWriter{into}); }
void unpack(std::string_view& from, Event& e) { fields(e, FieldReader{from}); }
void pack(const Row& row, std::string& into) { fields(row, FieldWriter{into}); }
void unpack(std::string_view& from, Row& row) { fields(row, FieldReader{from}); }

} // namespace timeline
