#include "tools/live_view/state_json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace live_view {

namespace {

double StampSeconds(const dq_stamp& stamp) { return stamp.stamp_sec + stamp.stamp_usec / 1e6; }

// A JSON number, or null for what JSON cannot hold (a block may carry any
// bit pattern in its doubles).
struct Number {
    explicit Number(double v) {
        if (std::isfinite(v)) {
            std::snprintf(text, sizeof text, "%.6f", v);
        } else {
            std::snprintf(text, sizeof text, "null");
        }
    }
    char text[48];
};

// A JSON string of plain printable ASCII; anything else becomes '?'.
std::string Quoted(const char* raw) {
    std::string out = "\"";
    for (const char* c = raw; c != nullptr && *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';  // block names are quoted in the texts
        out += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    }
    return out + "\"";
}

std::string BlockJson(const FeedStatus& s) {
    char text[1024];
    char newest[160] = "\"frame_id\":null,\"stamp\":null,\"age\":null";
    if (s.has_sample) {
        std::snprintf(newest, sizeof newest, "\"frame_id\":%d,\"stamp\":%s,\"age\":%s", s.newest.frame_id,
                      Number(StampSeconds(s.newest)).text, Number(dq_stamp_age(&s.newest)).text);
    }
    // The words name the owner and the way out of a refusal.
    const char* why = s.problem[0] != '\0' ? s.problem : dq_result_text(s.open_result);
    const std::string error = s.open_result < 0 ? Quoted(why) : "null";
    std::snprintf(text, sizeof text,
                  "{\"state\":\"%s\",\"exists\":%s,\"producer_alive\":%s,\"session\":\"%" PRIu64
                  "\",%s,\"error\":%s}",
                  FeedState(s), s.open_result == DQ_OK ? "true" : "false", s.producer_alive ? "true" : "false",
                  s.producer_session, newest, error.c_str());
    return text;
}

}  // namespace

const char* FeedState(const FeedStatus& status) {
    if (status.open_result == DQ_NO_BLOCK) return "missing";
    if (status.open_result != DQ_OK) return "error";
    return status.producer_alive ? "live" : "stopped";
}

std::string RobotJson(const dq_robot_sample& s) {
    char text[768];
    std::snprintf(text, sizeof text,
                  "{\"frame_id\":%d,\"session\":\"%" PRIu64 "\",\"stamp\":%s,\"elapsed\":%s,\"age\":%s,"
                  "\"batVoltage\":%d,\"speedFrontLeft\":%d,\"speedRearLeft\":%d,\"speedFrontRight\":%d,"
                  "\"speedRearRight\":%d,\"irLeft\":%d,\"irRight\":%d,\"irLeft2\":%d,\"irRight2\":%d,"
                  "\"odometryLeft\":%d,\"odometryRight\":%d,\"leftSpeed\":%d,\"rightSpeed\":%d}",
                  s.stamp.frame_id, s.stamp.session, Number(StampSeconds(s.stamp)).text,
                  Number(s.stamp.elapsed).text, Number(dq_stamp_age(&s.stamp)).text, s.batVoltage, s.speedFrontLeft, s.speedRearLeft, s.speedFrontRight,
                  s.speedRearRight, s.irLeft, s.irRight, s.irLeft2, s.irRight2, s.odometryLeft, s.odometryRight,
                  s.leftSpeed, s.rightSpeed);
    return text;
}

std::string StatusJson(const FeedStatus& robot, const FeedStatus& camera, int streams) {
    return "{\"robot\":" + BlockJson(robot) + ",\"camera\":" + BlockJson(camera) +
           ",\"streams\":" + std::to_string(streams) + "}";
}

}  // namespace live_view
