#pragma once
// Why a block could not be opened, in words, with the block's owner and the
// way out: the same text from the producers, the libraries and the tools.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/named_block.h"

// Into out (of size bytes, at least 1) the reason for error, met while
// opening the block called name; no line end. Returns out.
inline const char* DescribeBlockRefusal(int error, const char* name, char* out, std::size_t size) {
    char user[64];
    char group[64];
    bool group_shared = false;
    const bool owner_known =
        platform::NamedBlockOwner(name, user, sizeof user, group, sizeof group, &group_shared) == 0;
    switch (error) {
        case ENOENT:
            std::snprintf(out, size, "no block \"%s\": no producer has created it", name);
            break;
        case EACCES:
            if (owner_known && group_shared) {
                std::snprintf(out, size,
                              "not allowed to open the block \"%s\" (owner: user \"%s\", group \"%s\"): ask for "
                              "membership of group \"%s\", or start its producer with --group and a group of yours",
                              name, user, group, group);
            } else if (owner_known) {
                std::snprintf(out, size,
                              "not allowed to open the block \"%s\" (owner: user \"%s\", group \"%s\"; shared with "
                              "no group): start its producer with --group and a group of yours, or run as user \"%s\"",
                              name, user, group, user);
            } else {
                std::snprintf(out, size,
                              "not allowed to open the block \"%s\": another user owns it; start its producer as "
                              "your user",
                              name);
            }
            break;
        case EPERM:
        case EINVAL:
            if (owner_known) {
                std::snprintf(out, size,
                              "a foreign object holds the name of the block \"%s\" (owner: user \"%s\", group "
                              "\"%s\"; of another size, or not shared with a group of yours): end the program that "
                              "made it, or remove it as its owner",
                              name, user, group);
            } else {
                std::snprintf(out, size,
                              "a foreign object holds the name of the block \"%s\" (of another size or owner): end "
                              "the program that made it",
                              name);
            }
            break;
        default:
            std::snprintf(out, size, "cannot open the block \"%s\": %s", name, std::strerror(error));
            break;
    }
    return out;
}
