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

const char* OriginText(const dq_robot_origin& origin) {
    switch (origin.origin) {
        case DQ_ORIGIN_MEASURED:
            return "\"measured\"";
        case DQ_ORIGIN_REPEATED:
            return "\"repeated\"";
        default:
            return "null";
    }
}

// Seconds since the newest measured sample; NaN (null) when none is known.
double MeasuredAge(const dq_robot_origin& origin) {
    if (origin.origin == DQ_ORIGIN_UNKNOWN || origin.measured.session == 0) return NAN;
    return dq_stamp_age(&origin.measured);
}

// Seconds since the producer started: its session is its start on the
// wall clock in microseconds.
double ProducerAge(uint64_t session) {
    dq_stamp start{};
    start.stamp_sec = static_cast<int32_t>(session / 1000000u);
    start.stamp_usec = static_cast<int32_t>(session % 1000000u);
    return dq_stamp_age(&start);
}

bool IsStale(const FeedStatus& s) {
    if (!s.has_sample) return s.producer_session != 0 && ProducerAge(s.producer_session) > s.stale_after;
    if (dq_stamp_age(&s.newest) > s.stale_after) return true;
    // A robot producer that only repeats its last measured sample.
    if (s.origin.origin == DQ_ORIGIN_UNKNOWN) return false;
    return s.origin.measured.session == 0 || MeasuredAge(s.origin) > s.stale_after;
}

std::string BlockJson(const FeedStatus& s) {
    char text[2048];  // the error words may take 400 bytes, twice that when quoted
    char newest[256] = "\"frame_id\":null,\"stamp\":null,\"age\":null,\"origin\":null,\"measured_age\":null";
    if (s.has_sample) {
        std::snprintf(newest, sizeof newest,
                      "\"frame_id\":%d,\"stamp\":%s,\"age\":%s,\"origin\":%s,\"measured_age\":%s",
                      s.newest.frame_id, Number(StampSeconds(s.newest)).text, Number(dq_stamp_age(&s.newest)).text,
                      OriginText(s.origin), Number(MeasuredAge(s.origin)).text);
    }
    // The words name the owner and the way out of a refusal.
    const char* why = s.problem[0] != '\0' ? s.problem : dq_result_text(s.open_result);
    const std::string error = s.open_result < 0 ? Quoted(why) : "null";
    std::snprintf(text, sizeof text,
                  "{\"state\":\"%s\",\"exists\":%s,\"producer_alive\":%s,\"session\":\"%" PRIu64
                  "\",%s,\"stale_after\":%s,\"error\":%s}",
                  FeedState(s), s.open_result == DQ_OK ? "true" : "false", s.producer_alive ? "true" : "false",
                  s.producer_session, newest, Number(s.stale_after).text, error.c_str());
    return text;
}

}  // namespace

const char* FeedState(const FeedStatus& status) {
    if (status.open_result == DQ_NO_BLOCK) return "missing";
    if (status.open_result != DQ_OK) return "error";
    if (!status.producer_alive) return "stopped";
    return IsStale(status) ? "stale" : "live";
}

std::string RobotJson(const RobotItem& s) {
    char text[896];
    std::snprintf(text, sizeof text,
                  "{\"frame_id\":%d,\"session\":\"%" PRIu64 "\",\"stamp\":%s,\"elapsed\":%s,\"age\":%s,"
                  "\"origin\":%s,\"measured_age\":%s,\"batVoltage\":%d,\"speedFrontLeft\":%d,\"speedRearLeft\":%d,\"speedFrontRight\":%d,"
                  "\"speedRearRight\":%d,\"irLeft\":%d,\"irRight\":%d,\"irLeft2\":%d,\"irRight2\":%d,"
                  "\"odometryLeft\":%d,\"odometryRight\":%d,\"leftSpeed\":%d,\"rightSpeed\":%d}",
                  s.stamp.frame_id, s.stamp.session, Number(StampSeconds(s.stamp)).text,
                  Number(s.stamp.elapsed).text, Number(dq_stamp_age(&s.stamp)).text, OriginText(s.origin),
                  Number(MeasuredAge(s.origin)).text, s.batVoltage, s.speedFrontLeft, s.speedRearLeft, s.speedFrontRight,
                  s.speedRearRight, s.irLeft, s.irRight, s.irLeft2, s.irRight2, s.odometryLeft, s.odometryRight,
                  s.leftSpeed, s.rightSpeed);
    return text;
}

std::string StatusJson(const FeedStatus& robot, const FeedStatus& camera, int streams) {
    return "{\"robot\":" + BlockJson(robot) + ",\"camera\":" + BlockJson(camera) +
           ",\"streams\":" + std::to_string(streams) + "}";
}

}  // namespace live_view
