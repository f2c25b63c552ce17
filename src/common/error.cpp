#include "common/error.hpp"

namespace orvik {

std::string Error::text() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

}  // namespace orvik
