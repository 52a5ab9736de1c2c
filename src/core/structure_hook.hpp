// An optional call after each finished structure of a batch computation, with
// the structure's index. The tests use it to cancel at a structure the
// computation itself reaches; production calls leave it empty.
#pragma once

#include <cstdint>

namespace quorvel {

struct StructureHook {
    void (*call)(void* context, int64_t structure) = nullptr;
    void* context = nullptr;

    void operator()(int64_t structure) const {
        if (call != nullptr) call(context, structure);
    }
};

}  // namespace quorvel
