// The typed side of reading JSON (see json_reader.hpp): the type rules on both sides, records and
// tagged records. The pull reader they build on is json_scanner.cpp (scanning), json_typed_reads.cpp
// (typed reads, object and array access) and json_tree.cpp (skipping, capturing, trees).
#include <limits>

#include <fmt/format.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"

namespace kivo {

namespace {

// Strips the line and column from an error raised by a reader that saw only a held piece of text.
// Those numbers count from the start of that piece, so they would point at the wrong place in the
// whole document. The message stays, and the enclosing reader supplies the position.
JsonError without_position(JsonError error) {
    error.line.reset();
    error.column.reset();
    return error;
}

}  // namespace

// ---- Type rules on both sides -------------------------------------------------------------

JsonResult<bool> read_json_bool(JsonReader& reader, std::string_view expected) { return reader.read_bool(expected); }

// No coercion: 0, 1, "true" and null are type errors, not booleans.
JsonResult<bool> read_json_bool(const nlohmann::json& value, std::string_view expected) {
    if (value.is_boolean()) return value.get<bool>();
    return json_invalid_type(describe_json_value(value), expected);
}

JsonResult<std::string> read_json_string(JsonReader& reader, std::string_view expected) {
    return reader.read_string(expected);
}

JsonResult<std::string> read_json_string(const nlohmann::json& value, std::string_view expected) {
    if (value.is_string()) return value.get<std::string>();
    return json_invalid_type(describe_json_value(value), expected);
}

namespace {

JsonResult<std::uint64_t> value_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected) {
    // This test must come first: is_number_integer is also true for unsigned values, and reading
    // one above the int64 maximum as int64 would turn it negative.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
        return json_invalid_value(describe_json_value(value), expected);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The sign is checked before the cast. With max at the full 64-bit range, -1 would
        // otherwise become 18446744073709551615 and pass the bound.
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
        return json_invalid_value(describe_json_value(value), expected);
    }
    return json_invalid_type(describe_json_value(value), expected);
}

// Same split between invalid value and invalid type as value_unsigned. `max` must not be negative,
// because it is cast to unsigned below, and the unsigned branch does not look at `min`, so `min`
// must not be above zero.
JsonResult<std::int64_t> value_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
    if (value.is_number_unsigned()) {
        // Compared as unsigned, before the cast: 9223372036854775808 is refused for an i64 instead
        // of wrapping to the most negative number.
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(max))
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        return json_invalid_value(describe_json_value(value), expected);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= min && v <= max) return v;
        return json_invalid_value(describe_json_value(value), expected);
    }
    return json_invalid_type(describe_json_value(value), expected);
}

// Passes an error through unchanged, otherwise casts without a range check. The caller must
// already have limited the wide result to what T can hold, as the 32-bit readers below do by
// passing T's own limits.
template <class T, class R>
JsonResult<T> narrow(JsonResult<R>&& wide) {
    if (!wide.ok()) return std::move(wide).error();
    return static_cast<T>(*wide);
}

}  // namespace

JsonResult<std::uint32_t> read_json_u32(JsonReader& reader) {
    return narrow<std::uint32_t>(reader.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}
JsonResult<std::uint32_t> read_json_u32(const nlohmann::json& value) {
    return narrow<std::uint32_t>(value_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
JsonResult<std::int32_t> read_json_i32(JsonReader& reader) {
    return narrow<std::int32_t>(
        reader.read_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
}
JsonResult<std::int32_t> read_json_i32(const nlohmann::json& value) {
    return narrow<std::int32_t>(
        value_signed(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
}
JsonResult<std::uint64_t> read_json_u64(JsonReader& reader) { return reader.read_u64("u64"); }
JsonResult<std::uint64_t> read_json_u64(const nlohmann::json& value) {
    return value_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}
JsonResult<std::int64_t> read_json_i64(JsonReader& reader) { return reader.read_i64("i64"); }
JsonResult<std::int64_t> read_json_i64(const nlohmann::json& value) {
    return value_signed(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                        "i64");
}
JsonResult<double> read_json_f64(JsonReader& reader) { return reader.read_f64("f64"); }
// Integers are accepted as well as floats. Beyond 2^53 the conversion may round: 9007199254740993
// comes out as 9007199254740992.
JsonResult<double> read_json_f64(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return json_invalid_type(describe_json_value(value), "f64");
}

JsonResult<std::size_t> read_json_variant(JsonReader& reader, std::span<const std::string_view> names) {
    return reader.read_variant(names);
}

// A variant without data has two accepted spellings, "a" and {"a": null}; both give the index of
// "a" in `names`. The map form is checked in order: member count, then name, then payload, so an
// unknown name is reported even when its payload is wrong too.
JsonResult<std::size_t> read_json_variant(const nlohmann::json& value, std::span<const std::string_view> names) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto index = find_json_name(names, text)) return *index;
        return json_unknown_variant(text, names);
    }
    if (value.is_object()) {
        // Rules out the empty object before begin() is dereferenced below.
        if (value.size() != 1) return json_invalid_value("map", "map with a single key");
        const auto member = value.begin();
        const auto index = find_json_name(names, member.key());
        if (!index) return json_unknown_variant(member.key(), names);
        if (!member.value().is_null()) return json_invalid_type(describe_json_value(member.value()), "unit");
        return *index;
    }
    return json_invalid_type(describe_json_value(value), "string or map");
}

// Runs `element` once for each array item, on the same reader, so `element` must consume exactly
// one value before has_next looks for the next item. The first error ends the list, but whatever
// `element` did for earlier items stays done.
JsonStatus read_json_list(JsonReader& reader, const std::function<JsonStatus(JsonReader&)>& element,
                          std::string_view expected) {
    return reader.read_compound(expected, nullptr, [&](JsonReader::ArrayAccess& access) -> JsonStatus {
        while (true) {
            auto more = access.has_next();
            if (!more.ok()) return std::move(more).error();
            if (!*more) return {};
            KIVO_JSON_TRY(element(reader));
        }
    });
}

// An empty array succeeds without calling `element`.
JsonStatus read_json_list(const nlohmann::json& value, const std::function<JsonStatus(const nlohmann::json&)>& element,
                          std::string_view expected) {
    if (!value.is_array()) return json_invalid_type(describe_json_value(value), expected);
    for (const auto& item : value) KIVO_JSON_TRY(element(item));
    return {};
}

JsonResult<std::vector<std::string>> read_json_string_list(JsonReader& reader) {
    std::vector<std::string> out;
    // The slot is appended even when the string fails to read; the error then returns before `out`
    // does, so the partial list is dropped.
    KIVO_JSON_TRY(read_json_list(reader, [&](JsonReader& r) { return assign(r.read_string(), out.emplace_back()); }));
    return out;
}

JsonResult<std::vector<std::string>> read_json_string_list(const nlohmann::json& value) {
    std::vector<std::string> out;
    KIVO_JSON_TRY(read_json_list(
        value, [&](const nlohmann::json& item) { return assign(read_json_string(item), out.emplace_back()); }));
    return out;
}

// ---- Records ------------------------------------------------------------------------------

namespace {

// The returned index is used both for `fields` and for the `seen` flags kept beside it. If two
// fields shared a key, the first would win.
std::optional<std::size_t> find_field(std::span<const JsonField> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) return i;
    return std::nullopt;
}

// `seen` must be as long as `fields`. The first gap in the order of `fields` is reported, whatever
// the order of the input: with a, b and c required and only b present, the error names a.
JsonStatus check_required(std::span<const JsonField> fields, const std::vector<bool>& seen) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return json_missing_field(fields[i].key);
    return {};
}

}  // namespace

JsonStatus read_json_record(JsonReader& reader, const JsonRecordShape& shape, std::span<const JsonField> fields,
                            const JsonUnknownMembers& unknown) {
    // Fields are handed their values in document order, as the text is scanned. A failure midway
    // therefore leaves the earlier fields already read, and missing ones are only looked for once
    // the object has ended.
    const auto on_object = [&](JsonReader::ObjectAccess& access) -> JsonStatus {
        std::vector<bool> seen(fields.size(), false);
        while (true) {
            auto key = access.next_key();
            if (!key.ok()) return std::move(key).error();
            // An empty key marks the end of the object, not an error.
            if (!*key) break;
            const auto index = find_field(fields, **key);
            if (!index) {
                KIVO_JSON_TRY(access.colon());
                // Whichever branch runs must consume the member's value, or the next next_key
                // would start in the middle of it. Without a handler the value is skipped.
                if (unknown.from_text)
                    KIVO_JSON_TRY(unknown.from_text(**key, reader));
                else
                    KIVO_JSON_TRY(reader.skip_value());
                continue;
            }
            // Checked before the colon, so the second value of a repeated field is never read and
            // cannot replace the first.
            if (seen[*index]) return json_duplicate_field(fields[*index].key);
            KIVO_JSON_TRY(access.colon());
            KIVO_JSON_TRY(fields[*index].from_text(reader));
            seen[*index] = true;
        }
        return check_required(fields, seen);
    };
    // Elements are matched to fields by position. When the array runs out, optional fields are
    // passed over and the first required one fails, with its index as the reported length: if
    // field 0 is required, field 1 optional and field 2 required, [1] reports length 2. Elements
    // after the last field are not looked at here.
    const auto on_array = [&](JsonReader::ArrayAccess& access) -> JsonStatus {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = access.has_next();
            if (!more.ok()) return std::move(more).error();
            if (!*more) {
                if (fields[i].required) return json_invalid_length(i, shape.positional_expected);
                continue;
            }
            KIVO_JSON_TRY(fields[i].from_text(reader));
        }
        return {};
    };
    // An empty ArrayFn stands for a record that has no positional form.
    return reader.read_compound(shape.expected, on_object,
                                shape.positional ? JsonReader::ArrayFn(on_array) : JsonReader::ArrayFn());
}

// Follows the same shapes as the text side, but walks a parsed tree. Its objects iterate in sorted
// key order, not document order, so when several members are bad the error reported first may
// differ from the text side.
JsonStatus read_json_record(const nlohmann::json& value, const JsonRecordShape& shape,
                            std::span<const JsonField> fields, const JsonUnknownMembers& unknown) {
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = value.begin(); it != value.end(); ++it) {
            // No duplicate check is needed in this loop, since a parsed object holds each key
            // once.
            const auto index = find_field(fields, it.key());
            if (!index) {
                if (unknown.from_value) KIVO_JSON_TRY(unknown.from_value(it.key(), it.value()));
                continue;
            }
            KIVO_JSON_TRY(fields[*index].from_value(it.value()));
            seen[*index] = true;
        }
        return check_required(fields, seen);
    }
    if (value.is_array() && shape.positional) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.size()) {
                KIVO_JSON_TRY(fields[i].from_value(value[i]));
            } else if (fields[i].required) {
                return json_invalid_length(i, shape.positional_expected);
            }
        }
        // Surplus elements are checked after the fields, so a type error in a field comes first.
        // With two fields, [1,2,3] reads both and then fails with length 3.
        if (value.size() > fields.size()) return json_invalid_length(value.size(), "fewer elements in array");
        return {};
    }
    return json_invalid_type(describe_json_value(value), shape.expected);
}

// ---- Tagged records ------------------------------------------------------------------------

JsonResult<JsonTagged> read_json_tagged(JsonReader& reader, const JsonTaggedShape& shape) {
    // Empty until the tag has been read, so it also tells a repeated tag and a missing one.
    std::optional<std::size_t> variant;
    JsonHeldMembers members;
    // The tag may stand anywhere in the object, and until it is known the types of the other
    // members are not. Each other member is therefore captured unread, with keys[i] belonging to
    // values[i], for read_json_held_record to read once the variant is chosen. Repeated keys other
    // than the tag are kept as they come and are caught there.
    const auto on_object = [&](JsonReader::ObjectAccess& access) -> JsonStatus {
        while (true) {
            auto key = access.next_key();
            if (!key.ok()) return std::move(key).error();
            if (!*key) break;
            if (**key == shape.tag) {
                if (variant) return json_duplicate_field(shape.tag);
                KIVO_JSON_TRY(access.colon());
                auto index = reader.read_variant_identifier(shape.names);
                if (!index.ok()) return std::move(index).error();
                variant = *index;
                continue;
            }
            KIVO_JSON_TRY(access.colon());
            auto held = reader.capture_value();
            if (!held.ok()) return std::move(held).error();
            members.keys.push_back(std::move(**key));
            // Held as a view, not a copy, so the text it looks into must outlive the returned
            // JsonTagged.
            members.values.emplace_back(*held);
        }
        if (!variant) return json_missing_field(shape.tag);
        return {};
    };
    // In the positional form the first element is the tag and the rest are held without keys. Any
    // number of them is accepted here; the count is judged when they are read against the fields
    // of the variant. An empty array counts as a missing tag.
    const auto on_array = [&](JsonReader::ArrayAccess& access) -> JsonStatus {
        members.positional = true;
        auto more = access.has_next();
        if (!more.ok()) return std::move(more).error();
        if (!*more) return json_missing_field(shape.tag);
        auto index = reader.read_variant_identifier(shape.names);
        if (!index.ok()) return std::move(index).error();
        variant = *index;
        while (true) {
            more = access.has_next();
            if (!more.ok()) return std::move(more).error();
            if (!*more) return {};
            auto held = reader.capture_value();
            if (!held.ok()) return std::move(held).error();
            members.values.emplace_back(*held);
        }
    };
    KIVO_JSON_TRY(reader.read_compound(shape.expected, on_object, on_array));
    // Both handlers set `variant` before they can succeed, so it holds a value once the errors
    // have returned.
    return JsonTagged{*variant, std::move(members)};
}

JsonResult<JsonTagged> read_json_tagged(const nlohmann::json& value, const JsonTaggedShape& shape) {
    // The tag must be a plain string; the {"a": null} spelling that read_json_variant accepts is a
    // type error here.
    const auto identifier = [&](const nlohmann::json& tag) -> JsonResult<std::size_t> {
        if (!tag.is_string()) return json_invalid_type(describe_json_value(tag), "variant identifier");
        const auto& text = tag.get_ref<const std::string&>();
        if (auto index = find_json_name(shape.names, text)) return *index;
        return json_unknown_variant(text, shape.names);
    };
    // With tag "t" and names a and b, {"t":"b","x":1} gives variant 1, keys {x} and one held
    // pointer to the 1. The held values point into `value`, which must stay alive and unchanged
    // until they have been read.
    JsonTagged out;
    if (value.is_object()) {
        std::optional<std::size_t> variant;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == shape.tag) {
                auto index = identifier(it.value());
                if (!index.ok()) return std::move(index).error();
                variant = *index;
                continue;
            }
            out.members.keys.push_back(it.key());
            out.members.values.emplace_back(&it.value());
        }
        if (!variant) return json_missing_field(shape.tag);
        out.variant = *variant;
        return out;
    }
    if (value.is_array()) {
        if (value.empty()) return json_missing_field(shape.tag);
        auto index = identifier(value[0]);
        if (!index.ok()) return std::move(index).error();
        out.variant = *index;
        out.members.positional = true;
        // Starts after the tag, so value[1] becomes values[0] and later length errors do not count
        // the tag.
        for (std::size_t i = 1; i < value.size(); ++i) out.members.values.emplace_back(&value[i]);
        return out;
    }
    return json_invalid_type(describe_json_value(value), shape.expected);
}

// Second step after read_json_tagged: the caller picks the fields that fit the variant and reads
// the held members into them. It works for both sources, since each held member is either a piece
// of text or a pointer into a parsed tree.
JsonStatus read_json_held_record(const JsonHeldMembers& members, std::string_view positional_expected,
                                 std::span<const JsonField> fields) {
    // Chooses the field's text or tree reader by what is held, so the loops below need not know
    // the source.
    const auto read = [](const JsonField& field, const JsonHeldMembers::Held& held) -> JsonStatus {
        if (const auto* text = std::get_if<std::string_view>(&held)) {
            // Held-back text was checked when it was read; what remains are type errors, which the
            // enclosing reader places.
            JsonReader reader(*text);
            auto status = field.from_text(reader);
            if (!status.ok()) return without_position(std::move(status).error());
            return {};
        }
        return field.from_value(*std::get<const nlohmann::json*>(held));
    };
    if (members.positional) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < members.values.size()) {
                KIVO_JSON_TRY(read(fields[i], members.values[i]));
            } else if (fields[i].required) {
                return json_invalid_length(i, positional_expected);
            }
        }
        // Surplus is checked after the fields have been read. With two fields and the array
        // ["b",1,2,3], three values are held, so the error says length 3 against "2 elements in
        // sequence"; a single field gets the singular wording.
        if (members.values.size() > fields.size()) {
            const std::string expected = fields.size() == 1 ? std::string("1 element in sequence")
                                                            : fmt::format("{} elements in sequence", fields.size());
            return json_invalid_length(members.values.size(), expected);
        }
        return {};
    }
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < members.keys.size(); ++m) {
        const auto index = find_field(fields, members.keys[m]);
        // Members without a matching field are ignored, repeated ones included; unlike
        // read_json_record, there is no handler for them.
        if (!index) continue;
        // Can only happen with members held from text, because a parsed object has no repeated
        // keys. The first value has already been read by then.
        if (seen[*index]) return json_duplicate_field(fields[*index].key);
        KIVO_JSON_TRY(read(fields[*index], members.values[m]));
        seen[*index] = true;
    }
    return check_required(fields, seen);
}
}  // namespace kivo
