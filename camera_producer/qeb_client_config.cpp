// The camera producer's one configuration record.
#include "camera_producer/qeb_client_config.h"

QebClientConfigRecord QebClientConfig;
