#pragma once
// The pieces every fault run needs: the simulators and producers as
// processes (ended by pid through ChildProcess), a bounded stop by SIGINT,
// objects put under the real block names, and this process's descriptor and
// mapping counts.
#include <string>
#include <vector>

#include "tests/support/block_test_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"

namespace faults {

using testing_support::ChildProcess;

// Held for the life of a fault test program: keeps it apart from every
// other user of the real block names, also from other build trees' runs.
class BlockLocks {
private:
    BlockTestLock robot_{"/tmp/dromvel_block.test-lock"};
    BlockTestLock camera_{"/tmp/qeb_block.test-lock"};
};

// Each starts the simulator on a free loopback port and returns the port
// (0 when it did not come up).
int StartRobotSimulator(ChildProcess& robot, const std::vector<std::string>& options = {});
int StartCameraSimulator(ChildProcess& camera, const std::vector<std::string>& options = {});

// A configuration file for QebFeeder against 127.0.0.1:port in dir.
std::string WriteCameraConfig(const std::string& dir, int port);

// Each starts a producer and waits until it runs: DromvelFeeder connected,
// QebFeeder past its start-up lines. False when it did not get there.
bool StartDromvelFeeder(ChildProcess& feeder, int port);
bool StartQebFeeder(ChildProcess& feeder, const std::string& config);

// Sends SIGINT and waits, patiently; returns the exit status (-2: still
// running, -1: died of a signal).
int StopWithSigint(ChildProcess& process);

// An object made with shm_open under the block name (no holder, as a dead
// process would leave it), size bytes of fill; owner nobody when foreign.
// False when it could not be made. RemoveObject unlinks it.
bool MakeObject(const char* block_name, std::size_t size, unsigned char fill, bool foreign);
void RemoveObject(const char* block_name);
// Size and owner of the object under the name; false when there is none.
bool ObjectStat(const char* block_name, std::size_t* size, unsigned* uid);

// Entries in /proc/self/fd, and shared-memory mappings in /proc/self/maps.
int OpenDescriptors();
int MappingLines();

// The camera simulator's pictures.
std::string PicturesDir();

using testing_support::Count;
bool EndsWith(const std::string& text, const std::string& end);
void SleepMs(int ms);

}  // namespace faults
