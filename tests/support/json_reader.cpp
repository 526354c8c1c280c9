/*
 * Reads a JSON text by recursive descent into a tree of JsonValue. parse_json runs a Parser over
 * the whole text: document() reads one value and accepts only blanks after it, while parse_value()
 * looks at the first character and calls itself for members and items. All the methods share the
 * cursor at_, and each leaves it just behind what it has read. The first error ends the parse with
 * an exception that names the offset.
 */
#include "json_reader.h"

#include <cstdlib>
#include <string_view>

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    JsonValue document() {
        JsonValue value = parse_value();
        skip_blanks();
        if (at_ != text_.size()) {
            fail("text after the value");
        }
        return value;
    }

private:
    // Never returns, so callers need no code for the failed case. The offset is where the cursor
    // stands, which may be just behind the offending character, as in parse_string().
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
    }

    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Moves the cursor only on a match. At the end of the text compare() sees an empty remainder,
    // so this gives false and callers need no check of their own.
    bool take(std::string_view word) {
        if (text_.compare(at_, word.size(), word) == 0) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    JsonValue parse_value() {
        skip_blanks();
        if (at_ == text_.size()) {
            fail("a value missing");
        }
        JsonValue value;
        const char c = text_[at_];
        if (c == '{') {
            value.kind = JsonValue::Kind::object;
            ++at_;
            skip_blanks();
            // The empty object is settled before the loop, so inside it a name is required each
            // time: `{"a":1,}` fails at the brace after the comma.
            if (take("}")) {
                return value;
            }
            for (;;) {
                skip_blanks();
                if (at_ == text_.size() || text_[at_] != '"') {
                    fail("a member name missing");
                }
                const std::string name = parse_string();
                skip_blanks();
                if (!take(":")) {
                    fail("':' missing");
                }
                // emplace refuses a name already present. The second value has been parsed by
                // then, so the reported offset lies behind it.
                if (!value.members.emplace(name, parse_value()).second) {
                    fail("member " + name + " twice");
                }
                skip_blanks();
                if (take("}")) {
                    return value;
                }
                if (!take(",")) {
                    fail("',' or '}' missing");
                }
            }
        }
        if (c == '[') {
            value.kind = JsonValue::Kind::array;
            ++at_;
            skip_blanks();
            if (take("]")) {
                return value;
            }
            for (;;) {
                // A comma must be followed by a value: in `[1,]` the bracket falls through to
                // parse_number(), which fails with "not a value".
                value.items.push_back(parse_value());
                skip_blanks();
                if (take("]")) {
                    return value;
                }
                if (!take(",")) {
                    fail("',' or ']' missing");
                }
            }
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::string;
            value.text = parse_string();
            return value;
        }
        if (take("null")) {
            return value;
        }
        if (take("true") || take("false")) {
            value.kind = JsonValue::Kind::boolean;
            // Both words end in 'e', so the letter before it decides: 'u' in true, 's' in false.
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return value;
        }
        // Whatever matched nothing above is tried as a number, so stray characters are reported
        // from there.
        value.kind = JsonValue::Kind::number;
        value.number = parse_number();
        return value;
    }

    // Checks the JSON grammar by hand and leaves only the conversion to strtod, which by itself
    // would also take forms such as "inf" or hexadecimal.
    double parse_number() {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ - from;
        };
        take("-");
        // A leading 0 must stand alone: "0.5" goes on to the fraction, "01" fails.
        if (take("0")) {
            if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                fail("a leading zero");
            }
        } else if (digits() == 0) {
            fail("not a value");
        }
        // digits() runs only when there was a '.', and that call is also what moves the cursor
        // over the fraction.
        if (take(".") && digits() == 0) {
            fail("no digits after '.'");
        }
        if (take("e") || take("E")) {
            if (!take("+")) {
                take("-");
            }
            if (digits() == 0) {
                fail("no exponent");
            }
        }
        return std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    }

    unsigned hex4() {
        // Checking for all four digits here lets the loop read without looking for the end.
        if (at_ + 4 > text_.size()) {
            fail("\\u cut short");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            // The last branch throws; its 0 only gives the expression a type. "00e9" adds up to 14
            // × 16 + 9 = 233.
            value = value * 16 + static_cast<unsigned>(h >= '0' && h <= '9'   ? h - '0'
                                                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                              : (fail("a bad \\u digit"), 0));
        }
        return value;
    }

    // The first byte carries the length mark and the top bits, each further byte six more bits.
    // 0xe9 becomes 0xc3 0xa9: 0xe9 >> 6 is 3, and the low six bits are 0x29.
    static void put_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    std::string parse_string() {
        ++at_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_ == text_.size()) {
                fail("a string not closed");
            }
            // Unsigned, because bytes from 0x80 up could be negative as plain char and be taken
            // for control characters below. As it is, UTF-8 in the text is copied through
            // unchanged.
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') {
                return out;
            }
            if (c < 0x20) {
                fail("a control character in a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ == text_.size()) {
                fail("an escape cut short");
            }
            switch (text_[at_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = hex4();
                if (code >= 0xd800 && code < 0xdc00 && text_.compare(at_, 2, "\\u") == 0) {
                    const std::size_t back = at_;
                    at_ += 2;
                    const unsigned low = hex4();
                    if (low >= 0xdc00 && low < 0xe000) {
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    } else {
                        // The second escape was not a low half. Going back lets the main loop read
                        // it again as a character of its own.
                        at_ = back;
                    }
                }
                put_utf8(out, code);
                break;
            }
            default: fail("an unknown escape");
            }
        }
    }

    // Held by reference, so the text has to outlive the Parser.
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

// at() throws for an absent name, so a test that asks for a missing member stops there.
const JsonValue& JsonValue::operator[](const std::string& name) const {
    return members.at(name);
}

JsonValue parse_json(const std::string& text) {
    return Parser(text).document();
}
