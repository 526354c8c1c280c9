// A strict reader of JSON text (RFC 8259), for the tests that check -json's records: a
// parser of its own, so that the tool's writer is not checked against itself.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string's bytes: UTF-8, and lone surrogates as WTF-8
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool is_null() const { return kind == Kind::null; }
    // The member named, or throws std::out_of_range.
    const JsonValue& operator[](const std::string& name) const;
};

// Parses one JSON value filling the whole text (blanks around it allowed). Throws
// std::runtime_error, naming the offset, on anything else.
JsonValue parse_json(const std::string& text);
