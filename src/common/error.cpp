/*
 * Walks an error's chain of causes from the outside in, either joining the messages or stopping at
 * the first kind that is set.
 */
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

ErrorKind Error::kind() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind_ != ErrorKind::unspecified) return e->kind_;
    }
    return ErrorKind::unspecified;
}

}  // namespace orvik
