/*
 * Follows the browser's bytes through one connection and decides how far they may go on, for each
 * request and not just the first. feed() holds a head back until it is whole and
 * inspect_request_head admits it; enter_body then picks the state for what follows, and
 * pass_framing walks the body until the next head is due. The same bytes may arrive in any split,
 * so the state, the bytes left in a body and the partial line or head live in members. A switch
 * confirmed through host_answered ends the checking and lets later input through unread, while a
 * refusal is final.
 */
#include "tunnel/request_stream_check.hpp"

#include <algorithm>

namespace orvik::tunnel {

namespace {

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes the step by value and keeps the `forward` already set in it, so requests admitted earlier
// in the same input still go on. The stored reason is what later calls to feed() answer with.
GateStep RequestStreamCheck::refuse(GateStep step, Refusal why) {
    state_ = State::Refused;
    refusal_ = why;
    held_.clear();
    step.refusal = why;
    return step;
}

// Call this only for an admitted head. A request without a body goes straight back to State::Head,
// so a pipelined request after it is checked as well.
void RequestStreamCheck::enter_body(const HeadFacts& facts) {
    // Only the first request's answer is known to be the host's first bytes.
    if (facts.upgrade && requests_ == 0) switch_ = Switch::Pending;
    ++requests_;
    remaining_ = 0;
    if (facts.chunked) {
        state_ = State::ChunkLine;
    } else if (facts.content_length > 0) {
        remaining_ = facts.content_length;
        state_ = State::Body;
    } else {
        state_ = State::Head;
    }
}

void RequestStreamCheck::host_answered(bool switched) {
    // Only the first answer after a pending upgrade counts; other calls change nothing.
    if (switch_ != Switch::Pending) return;
    switch_ = Switch::Settled;
    if (!switched || state_ == State::Refused) return;
    // The switch is accepted only between requests. With a body under way or part of a head held,
    // those bytes were read as HTTP and the connection is refused.
    if (state_ == State::Head && held_.empty()) {
        state_ = State::Opaque;
    } else {
        refusal_ = Refusal::Malformed;
        state_ = State::Refused;
        held_.clear();
    }
}

// Gives its verdict once: nullopt before it means more bytes are needed, nullopt after it means
// already decided. matched_ carries the comparison over between calls, so the status line may
// arrive byte by byte.
std::optional<bool> SwitchWatch::feed(std::string_view bytes) {
    static constexpr std::string_view kSwitched = "HTTP/1.1 101";
    if (decided_) return std::nullopt;
    for (const char c : bytes) {
        // The byte after the twelve matched ones is needed too: "HTTP/1.1 1010" must not count as
        // 101.
        if (matched_ == kSwitched.size()) {
            decided_ = true;
            return c == ' ' || c == '\r';
        }
        if (c != kSwitched[matched_]) {
            decided_ = true;
            return false;
        }
        ++matched_;
    }
    return std::nullopt;
}

bool RequestStreamCheck::chunk_line(std::string_view line) {
    if (state_ == State::ChunkDataEnd) {
        // The data of a chunk must be followed directly by a line end; anything else means the
        // stated size was wrong.
        if (!line.empty()) return false;
        state_ = State::ChunkLine;
        return true;
    }
    // chunk-size [; extensions]
    std::size_t digits = 0;
    std::uint64_t size = 0;
    for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
        // Fifteen hex digits make 60 bits, so `size` cannot overflow. "1A;x" gives 1 * 16 + 10 =
        // 26, and the extension is ignored.
        if (digits == 15) return false;  // beyond any body we would believe
        size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
    }
    if (digits == 0) return false;
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return false;
    // A chunk of size zero ends the data; trailer fields may follow up to a blank line.
    if (size == 0) {
        state_ = State::Trailer;
        trailer_bytes_ = 0;
    } else {
        remaining_ = size;
        state_ = State::ChunkData;
    }
    return true;
}

bool RequestStreamCheck::trailer_line(std::string_view line) {
    if (line.empty()) {
        state_ = State::Head;
        return true;
    }
    // A trailer field: no folding, a name before a colon.
    return line.front() != ' ' && line.front() != '\t' && line.find(':') != std::string_view::npos &&
           line.front() != ':';
}

// Returns how many bytes from the front of `input` were walked. It stops early when a new head is
// due, which feed() must inspect, or when the framing is refused, which shows in state_.
std::size_t RequestStreamCheck::pass_framing(std::string_view input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        switch (state_) {
            case State::Body:
            case State::ChunkData: {
                // Taken in 64 bits because a body may be larger than size_t can express; the
                // result is never more than the input left.
                const std::uint64_t take = std::min<std::uint64_t>(remaining_, input.size() - pos);
                pos += static_cast<std::size_t>(take);
                remaining_ -= take;
                if (remaining_ > 0) break;
                if (state_ == State::ChunkData) {
                    state_ = State::ChunkDataEnd;
                } else {
                    state_ = State::Head;
                }
                break;
            }
            case State::ChunkLine:
            case State::ChunkDataEnd:
            case State::Trailer: {
                // Framing lines go on as they come (the request was admitted); a copy of an
                // unfinished line is kept only to read it.
                const std::size_t nl = input.find('\n', pos);
                const std::size_t end = nl == std::string_view::npos ? input.size() : nl;
                const std::size_t limit = state_ == State::Trailer ? kRequestHeadLimit : kChunkLineLimit;
                // Counts what earlier calls held as well, so a line sent in small pieces meets the
                // same limit.
                if (held_.size() + (end - pos) > limit) {
                    refusal_ = Refusal::Malformed;
                    state_ = State::Refused;
                    return pos;
                }
                held_.append(input.substr(pos, end - pos));
                if (nl == std::string_view::npos) return input.size();
                pos = nl + 1;
                std::string line;
                // Also empties held_, which must be empty before State::Head, where feed() takes
                // its content for the start of a head.
                line.swap(held_);
                const std::string_view text = without_cr(line);
                bool ok = false;
                if (text.find('\r') != std::string_view::npos) {
                    ok = false;  // a CR that ends no line
                } else if (state_ == State::Trailer) {
                    // Sums all trailer lines, with one byte for each LF, so many short fields are
                    // limited as well as one long one.
                    trailer_bytes_ += line.size() + 1;
                    ok = trailer_bytes_ <= kRequestHeadLimit && trailer_line(text);
                } else {
                    ok = chunk_line(text);
                }
                if (!ok) {
                    refusal_ = Refusal::Malformed;
                    state_ = State::Refused;
                    return pos;
                }
                break;
            }
            case State::Head:
            case State::Opaque:
            case State::Refused:
                return pos;
        }
    }
    return pos;
}

GateStep RequestStreamCheck::feed(std::string_view input) {
    GateStep step;
    // `forward` may point into released_ or into `input`, so the caller has to use it before the
    // next call and while its own buffer is unchanged.
    released_.clear();
    if (state_ == State::Refused) {
        step.refusal = refusal_;
        return step;
    }

    // The rest of a head that began in earlier input: complete it in the held copy first.
    if (state_ == State::Head && !held_.empty()) {
        const std::size_t before = held_.size();
        // Leaves room for one byte past the limit, which is how an oversized head shows: with
        // 16000 bytes held, at most 385 are taken, giving 16385. The inner min keeps the
        // subtraction from wrapping.
        const std::size_t take =
            std::min(input.size(), kRequestHeadLimit + 1 - std::min(before, kRequestHeadLimit));
        held_.append(input.substr(0, take));
        const auto end = request_head_end(held_, before);
        if (!end) {
            if (held_.size() > kRequestHeadLimit) return refuse(step, Refusal::Malformed);
            step.consumed = take;
            return step;
        }
        if (*end > kRequestHeadLimit) return refuse(step, Refusal::Malformed);
        const HeadFacts facts = inspect_request_head(std::string_view(held_).substr(0, *end), port_);
        if (facts.refusal) return refuse(step, *facts.refusal);
        // Counts only bytes of this input: with 100 held and the head ending at 140, 40 are
        // consumed. The caller feeds the rest again.
        step.consumed = *end - before;
        // Cuts off bytes copied beyond the head, which were not consumed. The swap then leaves
        // held_ empty and keeps the head alive in released_.
        held_.resize(*end);
        released_.swap(held_);
        step.forward = released_;
        enter_body(facts);
        return step;
    }

    // Otherwise one run through the input: bodies, framing and heads that arrived whole.
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (state_ == State::Opaque) {
            pos = input.size();
            break;
        }
        if (state_ == State::Head) {
            const std::string_view rest = input.substr(pos);
            const auto end = request_head_end(rest);
            if (!end) {
                if (rest.size() > kRequestHeadLimit) {
                    step.forward = input.substr(0, pos);
                    return refuse(step, Refusal::Malformed);
                }
                // Copied because `input` belongs to the caller; counted as consumed but left out
                // of `forward`.
                held_.assign(rest);  // held until the head is whole
                step.consumed = input.size();
                step.forward = input.substr(0, pos);
                return step;
            }
            // Set before the checks, so a refusal still passes on what came before this head, but
            // not the head itself.
            step.forward = input.substr(0, pos);
            if (*end > kRequestHeadLimit) return refuse(step, Refusal::Malformed);
            const HeadFacts facts = inspect_request_head(rest.substr(0, *end), port_);
            if (facts.refusal) return refuse(step, *facts.refusal);
            pos += *end;
            enter_body(facts);
            continue;
        }
        pos += pass_framing(input.substr(pos));
        if (state_ == State::Refused) {
            step.forward = input.substr(0, pos);
            return refuse(step, refusal_);
        }
    }
    step.consumed = input.size();
    step.forward = input;
    return step;
}

}  // namespace orvik::tunnel
