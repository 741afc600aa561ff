// A second, independent DDS implementation (Fast DDS) in the place of a
// ROS 2 node, with types of its own made by fastddsgen:
//   fastdds_probe listen DOMAIN reliable|best_effort CAMERA_TOPIC ROBOT_TOPIC OUT_DIR
//     prints a line per robot sample and per picture, and keeps each
//     picture's bytes as OUT_DIR/picture-N.jpg;
//   fastdds_probe talk DOMAIN CAMERA_TOPIC ROBOT_TOPIC PICTURE COUNT
//     once matched and told "go" on standard input, sends COUNT robot
//     samples of known fields and COUNT copies of the JPEG file PICTURE,
//     then stays until SIGTERM.
// Only on loopback: UDPv4 alone, to 127.0.0.1 only, peers found by unicast
// on 127.0.0.1; no shared memory, no other interface.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ros_topicsPubSubTypes.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::Locator_t;

namespace {

// Written only by the SIGTERM and SIGINT handlers that main installs. Listen and Talk end their
// final pause() loops once it is nonzero, and Talk also checks it while waiting for a match and
// between sends. It is a volatile sig_atomic_t so that the handler's store is seen by the
// interrupted loop.
volatile sig_atomic_t stop = 0;
void OnStop(int) { stop = 1; }

DomainParticipant* LoopbackParticipant(int domain) {
    DomainParticipantQos qos;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.push_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    qos.transport().use_builtin_transports = false;
    Locator_t peer;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(peer, "127.0.0.1");
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    return DomainParticipantFactory::get_instance()->create_participant(domain, qos);
}

// One listener per reader. on_data_available drains the reader with take_next_sample until it
// stops returning OK, so one callback handles every sample queued since the last one. Samples
// without valid data are taken but not shown.
template <class T>
struct Listener : DataReaderListener {
    void on_data_available(DataReader* reader) override {
        T message;
        SampleInfo info;
        while (reader->take_next_sample(&message, &info) == ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) Show(message);
        }
    }
    // Only the two specializations below define Show, so the template is usable for those two
    // message types alone. out_dir and count are used only by the picture one.
    void Show(const T& message);
    std::string out_dir;
    int count = 0;
};

// Pictures are numbered from 1 in arrival order, so the third one received becomes picture-3.jpg.
// The temporary ofstream is closed at the end of its statement, so the file is complete before its
// line is printed. The flush lets a parent reading through a pipe see each line at once.
template <>
void Listener<sensor_msgs::msg::dds_::CompressedImage_>::Show(const sensor_msgs::msg::dds_::CompressedImage_& m) {
    ++count;
    const std::string path = out_dir + "/picture-" + std::to_string(count) + ".jpg";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(m.data().data()),
                                                 static_cast<std::streamsize>(m.data().size()));
    std::printf("picture %d %d %u %s %s %zu\n", count, m.header().stamp().sec(), m.header().stamp().nanosec(),
                m.header().frame_id().c_str(), m.format().c_str(), m.data().size());
    std::fflush(stdout);
}

// %.17g prints the double elapsed with enough digits to read back the same value, connected is
// printed as 1 or 0, and the remaining fields follow in the same order Talk fills them.
template <>
void Listener<dromvel_qeb_msgs::msg::dds_::RobotSample_>::Show(const dromvel_qeb_msgs::msg::dds_::RobotSample_& m) {
    std::printf("robot %d %u %s %llu %d %.17g %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", m.header().stamp().sec(),
                m.header().stamp().nanosec(), m.header().frame_id().c_str(),
                static_cast<unsigned long long>(m.session()), m.frame(), m.elapsed(), m.connected() ? 1 : 0,
                m.bat_voltage(), m.speed_front_left(), m.speed_rear_left(), m.speed_front_right(),
                m.speed_rear_right(), m.ir_left(), m.ir_right(), m.ir_left2(), m.ir_right2(), m.odometry_left(),
                m.odometry_right(), m.left_speed(), m.right_speed());
    std::fflush(stdout);
}

// Registers both types and makes both topics and readers with one QoS, then prints "listening"
// only after both readers exist. From there on it sleeps until a signal.
int Listen(DomainParticipant* participant, bool reliable, const char* camera_topic, const char* robot_topic,
           const char* out_dir) {
    TypeSupport camera_type(new sensor_msgs::msg::dds_::CompressedImage_PubSubType());
    TypeSupport robot_type(new dromvel_qeb_msgs::msg::dds_::RobotSample_PubSubType());
    camera_type.register_type(participant);
    robot_type.register_type(participant);
    Topic* camera = participant->create_topic(camera_topic, camera_type.get_type_name(), TOPIC_QOS_DEFAULT);
    Topic* robot = participant->create_topic(robot_topic, robot_type.get_type_name(), TOPIC_QOS_DEFAULT);
    Subscriber* subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReaderQos qos = DATAREADER_QOS_DEFAULT;
    // Any reliability other than reliable requested here gives best effort. History keeps the last
    // 5 samples.
    qos.reliability().kind = reliable ? RELIABLE_RELIABILITY_QOS : BEST_EFFORT_RELIABILITY_QOS;
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 5;
    Listener<sensor_msgs::msg::dds_::CompressedImage_> camera_listener;
    Listener<dromvel_qeb_msgs::msg::dds_::RobotSample_> robot_listener;
    camera_listener.out_dir = out_dir;
    DataReader* camera_reader = subscriber->create_datareader(camera, qos, &camera_listener);
    DataReader* robot_reader = subscriber->create_datareader(robot, qos, &robot_listener);
    if (camera_reader == nullptr || robot_reader == nullptr) {
        std::fprintf(stderr, "fastdds_probe: no reader\n");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    while (!stop) pause();
    // The readers are deleted here, while the stack listeners they point to still exist.
    subscriber->delete_datareader(camera_reader);
    subscriber->delete_datareader(robot_reader);
    return 0;
}

int Talk(DomainParticipant* participant, const char* camera_topic, const char* robot_topic, const char* picture_path,
         int count) {
    std::ifstream file(picture_path, std::ios::binary);
    // The extra parentheses make this a variable built from two iterators rather than a function
    // declaration. A missing or unreadable file also yields an empty vector and status 1.
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (jpeg.empty()) {
        std::fprintf(stderr, "fastdds_probe: cannot read %s\n", picture_path);
        return 1;
    }
    TypeSupport camera_type(new sensor_msgs::msg::dds_::CompressedImage_PubSubType());
    TypeSupport robot_type(new dromvel_qeb_msgs::msg::dds_::RobotSample_PubSubType());
    camera_type.register_type(participant);
    robot_type.register_type(participant);
    Topic* camera = participant->create_topic(camera_topic, camera_type.get_type_name(), TOPIC_QOS_DEFAULT);
    Topic* robot = participant->create_topic(robot_topic, robot_type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
    // The writers are always reliable, which satisfies both a reliable and a best-effort reader,
    // so either kind of listener matches.
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 5;
    DataWriter* camera_writer = publisher->create_datawriter(camera, qos);
    DataWriter* robot_writer = publisher->create_datawriter(robot, qos);
    if (camera_writer == nullptr || robot_writer == nullptr) {
        std::fprintf(stderr, "fastdds_probe: no writer\n");
        return 1;
    }
    // Until both readers are matched, whatever is sent is lost.
    for (;;) {
        // Polls every 20 ms until each writer has at least one matched reader. A signal during the
        // wait returns 0 without sending.
        PublicationMatchedStatus camera_status, robot_status;
        camera_writer->get_publication_matched_status(camera_status);
        robot_writer->get_publication_matched_status(robot_status);
        if (camera_status.current_count > 0 && robot_status.current_count > 0) break;
        if (stop) return 0;
        usleep(20000);
    }
    // Matched here is not yet matched at the reader's end, which takes a
    // volatile writer's samples only from its own match on: the other side
    // says "go" on standard input once it is matched too.
    std::printf("matched\n");
    std::fflush(stdout);
    char go[8];
    // Any line, or its first seven characters, counts as "go". End of input or a read error
    // returns 1 before anything is sent.
    if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
    // Sample k carries sec 1700000000+k, nanosec k*1000 and elapsed k*0.5. For k=2 that is sec
    // 1700000002, nanosec 2000 and elapsed 1.
    for (int k = 1; k <= count && !stop; ++k) {
        dromvel_qeb_msgs::msg::dds_::RobotSample_ sample;
        sample.header().stamp().sec(1700000000 + k);
        sample.header().stamp().nanosec(static_cast<uint32_t>(k) * 1000u);
        sample.header().frame_id("base_link");
        sample.session(777);
        sample.frame(k);
        sample.elapsed(k * 0.5);
        sample.connected(true);
        // The order matches the robot line printed by Listen. The loop gives field i the value
        // (i+1)*1000+k, so for k=2 bat_voltage is 1002 and right_speed is 13002.
        int32_t* fields[13] = {&sample.bat_voltage(),    &sample.speed_front_left(), &sample.speed_rear_left(),
                               &sample.speed_front_right(), &sample.speed_rear_right(), &sample.ir_left(),
                               &sample.ir_right(),       &sample.ir_left2(),         &sample.ir_right2(),
                               &sample.odometry_left(),  &sample.odometry_right(),   &sample.left_speed(),
                               &sample.right_speed()};
        for (int i = 0; i < 13; ++i) *fields[i] = (i + 1) * 1000 + k;
        robot_writer->write(&sample);
        sensor_msgs::msg::dds_::CompressedImage_ image;
        image.header().stamp().sec(1700000000 + k);
        image.header().stamp().nanosec(static_cast<uint32_t>(k) * 1000u);
        image.header().frame_id("camera");
        image.format("jpeg");
        // Every image carries a full copy of the file's bytes.
        image.data(jpeg);
        camera_writer->write(&image);
        // Paced like a camera, so that a mirror writes each one into the block.
        usleep(40000);
    }
    // Prints the requested count, then keeps the writers alive until a signal, so reliable
    // delivery can still repair lost samples.
    std::printf("sent %d\n", count);
    std::fflush(stdout);
    while (!stop) pause();
    publisher->delete_datawriter(camera_writer);
    publisher->delete_datawriter(robot_writer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    const std::string mode = argc > 1 ? argv[1] : "";
    // Both modes take exactly five arguments after the mode. Anything else prints the usage and
    // returns 1.
    if (!((mode == "listen" && argc == 7) || (mode == "talk" && argc == 7))) {
        std::fprintf(stderr, "usage: fastdds_probe listen DOMAIN RELIABILITY CAMERA_TOPIC ROBOT_TOPIC OUT_DIR\n"
                             "       fastdds_probe talk DOMAIN CAMERA_TOPIC ROBOT_TOPIC PICTURE COUNT\n");
        return 1;
    }
    // atoi gives 0 for a domain argument that is not a number.
    DomainParticipant* participant = LoopbackParticipant(std::atoi(argv[2]));
    if (participant == nullptr) {
        std::fprintf(stderr, "fastdds_probe: no participant\n");
        return 1;
    }
    const int status = mode == "listen"
                           ? Listen(participant, std::string(argv[3]) == "reliable", argv[4], argv[5], argv[6])
                           : Talk(participant, argv[3], argv[4], argv[5], std::atoi(argv[6]));
    // The contained readers, writers, topics, publisher and subscriber go first, because a
    // participant that still holds entities cannot be deleted.
    participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(participant);
    return status;
}
