/*
 * Replays the bridge's scripts on a native list of downloads without a script engine. apply reads
 * a script as one function call with its arguments, picks the matching list operation, then trims
 * the list to its limit. Parsing is finished before anything changes, so a malformed script leaves
 * the list as it was. New items go in at the front, and the searches and the trimming depend on
 * that order.
 */
#include "app/download_ledger.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace orvik::app {
namespace {

constexpr std::string_view kPrefix = "window.__orvikDownloads?.";

// Reads the argument syntax of our own bridge scripts: object literals with bare keys, JSON
// string literals, single-quoted fixed texts and integers. Nothing else is accepted.
class ScriptReader {
public:
    // Keeps a view, so the script's text must outlive the reader.
    explicit ScriptReader(std::string_view text) : text_(text) {}

    // A mismatch uses up no more than the spaces, so callers can try one character and then
    // another.
    bool eat(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Empty when the next character is not a letter, a digit or an underscore.
    std::optional<std::string> name() {
        skip_space();
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        if (pos_ == start) return std::nullopt;
        return std::string(text_.substr(start, pos_ - start));
    }

    // The first character decides the kind of value. Arrays, true, false and null match none of
    // them, and one such value makes apply refuse the whole script.
    std::optional<Json> value() {
        skip_space();
        if (pos_ >= text_.size()) return std::nullopt;
        const char c = text_[pos_];
        if (c == '"') return json_string();
        if (c == '\'') return quoted_text();
        if (c == '{') return object();
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return integer();
        return std::nullopt;
    }

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    std::optional<Json> json_string() {
        // A backslash skips the character after it, so an escaped quote does not end the string. A
        // backslash at the very end can push the index past the text, hence the >= below.
        std::size_t end = pos_ + 1;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        if (end >= text_.size()) return std::nullopt;
        // The slice includes both quotes, so the JSON reader decodes the escapes.
        auto parsed = read_json(text_.substr(pos_, end + 1 - pos_));
        if (!parsed || !parsed->is_string()) return std::nullopt;
        pos_ = end + 1;
        return *parsed;
    }

    std::optional<Json> quoted_text() {
        // There are no escapes here: the next single quote ends the text.
        const std::size_t end = text_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        // For 'done' at position 0 the closing quote is at 5, so four characters from position 1
        // are taken.
        Json out = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return out;
    }

    std::optional<Json> integer() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        // A lone minus sign fails here. Of 1.5 just the 1 is read, and the leftover point makes
        // the caller's next step fail.
        auto parsed = read_json(text_.substr(start, pos_ - start));
        if (!parsed || !parsed->is_number_integer()) return std::nullopt;
        return *parsed;
    }

    std::optional<Json> object() {
        // Steps over the brace that value() has only looked at.
        ++pos_;
        Json out = Json::object();
        if (eat('}')) return out;
        do {
            // A trailing comma is refused, because no name follows it. A repeated key keeps its
            // last value.
            auto key = name();
            if (!key || !eat(':')) return std::nullopt;
            auto v = value();
            if (!v) return std::nullopt;
            out[*key] = std::move(*v);
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// An item with no state, or one that is not a string, counts as finished and so may be cleared or
// trimmed.
bool is_running(const Json& item) {
    const auto state = item.find("state");
    return state != item.end() && state->is_string() && (*state == "progressing" || *state == "cancelling");
}

// Shallow: a nested object is replaced as a whole, and keys missing from the fields keep their old
// values.
void merge(Json& item, const Json& fields) {
    for (const auto& [key, value] : fields.items()) item[key] = value;
}

}  // namespace

bool DownloadLedger::apply(std::string_view script) {
    if (!script.starts_with(kPrefix)) return false;
    ScriptReader reader(script.substr(kPrefix.size()));
    const auto function = reader.name();
    if (!function || !reader.eat('(')) return false;
    std::vector<Json> args;
    if (!reader.eat(')')) {
        do {
            auto v = reader.value();
            if (!v) return false;
            args.push_back(std::move(*v));
        } while (reader.eat(','));
        if (!reader.eat(')')) return false;
    }
    // The closing semicolon is optional, but a second call after it makes the script fail.
    reader.eat(';');
    if (!reader.at_end()) return false;

    // Both the name and the shape of the arguments must fit; an update whose second argument is
    // not an object is refused.
    if (*function == "add" && args.size() == 1 && args[0].is_object()) {
        if (!add(args[0])) return false;
    } else if (*function == "update" && args.size() == 2 && args[1].is_object()) {
        update(args[0], args[1]);
    } else if (*function == "updateByUrl" && args.size() == 2 && args[1].is_object()) {
        update_by_url(args[0], args[1]);
    } else if (*function == "clear" && args.empty()) {
        clear();
    } else {
        return false;
    }
    trim();
    return true;
}

Json DownloadLedger::items() const {
    Json out = Json::array();
    for (const Json& item : items_) out.push_back(item);
    return out;
}

bool DownloadLedger::add(const Json& incoming) {
    const auto id = incoming.find("id");
    const bool has_id = id != incoming.end() && !id->is_null();
    const auto url = incoming.find("url");
    const bool has_url =
        url != incoming.end() && url->is_string() && !url->get_ref<const std::string&>().empty();
    // The same id matches in any state, while the same address matches only an item still
    // progressing. Downloading a finished address again under a new id therefore makes a new
    // entry.
    const auto existing = std::find_if(items_.begin(), items_.end(), [&](const Json& d) {
        if (has_id && d.contains("id") && d["id"] == *id) return true;
        return has_url && d.contains("url") && d["url"].is_string() && d["url"] == *url &&
               d.value("state", std::string()) == "progressing";
    });
    if (existing != items_.end()) {
        // The merge would overwrite the id, so the old one is put back: an add with id 9 that
        // matches item 3 by address updates it, and it stays item 3.
        const Json kept = existing->value("id", Json());
        merge(*existing, incoming);
        (*existing)["id"] = kept;
        return true;
    }
    // With every item running, trim would find nothing to drop and the list would outgrow its
    // limit.
    if (items_.size() >= kMaxItems && std::all_of(items_.begin(), items_.end(), is_running)) return false;
    items_.insert(items_.begin(), incoming);
    return true;
}

// Ids are compared as JSON values, so the number 7 does not match the string "7". An unknown id
// changes nothing, yet apply still reports success.
void DownloadLedger::update(const Json& id, const Json& fields) {
    for (Json& item : items_) {
        if (item.contains("id") && item["id"] == id) {
            merge(item, fields);
            return;
        }
    }
}

// Changes the newest progressing item with this address; one that is cancelling is passed over.
void DownloadLedger::update_by_url(const Json& url, const Json& fields) {
    for (Json& item : items_) {
        if (item.contains("url") && item["url"] == url &&
            item.value("state", std::string()) == "progressing") {
            merge(item, fields);
            return;
        }
    }
}

void DownloadLedger::clear() {
    std::erase_if(items_, [](const Json& item) { return !is_running(item); });
}

void DownloadLedger::trim() {
    // Oldest first, and never one that is still running.
    for (std::size_t i = items_.size(); i > 0 && items_.size() > kMaxItems; --i) {
        // Going down from the end, an erase does not shift the indexes still to come. With 201
        // items whose oldest finished one is at index 151, the running ones behind it are skipped,
        // that one goes, and the loop stops at 200.
        if (!is_running(items_[i - 1])) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
}

}  // namespace orvik::app
