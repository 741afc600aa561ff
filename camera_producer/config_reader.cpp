// Reads the camera producer's XML configuration into QebClientConfig.
#include "camera_producer/config_reader.h"

#include <tinyxml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_producer/qeb_client_config.h"

namespace {

// Copies text into a field of capacity bytes; false (nothing copied) when it
// does not fit with its terminating zero.
template <std::size_t capacity>
bool CopyField(const char* text, char (&field)[capacity]) {
    const std::size_t length = std::strlen(text);
    if (length >= capacity) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

bool Refuse(const char* message) {
    std::printf("%s", message);
    std::fflush(stdout);
    return false;
}

}  // namespace

bool ReadConfigFile(const char* path) {
    TiXmlDocument doc(path);
    if (!doc.LoadFile()) {
        std::printf("*** Failed to load %s!\n", path);
        std::printf("error %d: %s", doc.ErrorId(), doc.ErrorDesc());
        std::fflush(stdout);
        return false;
    }

    const TiXmlElement* root = doc.FirstChildElement();
    if (root == nullptr) {
        std::printf("*** Failed to load %s! root is NULL\n", path);
        std::fflush(stdout);
        return false;
    }

    const TiXmlElement* qebclient_xml = root->FirstChildElement("QebClient");
    if (qebclient_xml == nullptr) {
        return Refuse("ERROR!!! ReadConfigFile() No QebClient item found in the config file.\n");
    }

    bool server_tcpip_seen = false;
    bool server_tcpport_seen = false;
    bool is_traced_set = false;
    bool log_file_seen = false;
    bool mean_seen = false;

    for (const TiXmlElement* item = qebclient_xml->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement()) {
        const char* name = item->Value();
        if (std::strcmp(name, "ServerTCPIP") == 0) {
            const char* text = item->GetText();
            if (text == nullptr) {
                return Refuse("ERROR!!! ReadConfigFile() ServerTCPIP item without text in the config file.\n");
            }
            if (!CopyField(text, QebClientConfig.server_tcpip)) {
                return Refuse("ERROR!!! ReadConfigFile() ServerTCPIP item longer than 99 characters in the config file.\n");
            }
            server_tcpip_seen = true;
        } else if (std::strcmp(name, "ServerTCPPort") == 0) {
            const char* text = item->GetText();
            if (text == nullptr) {
                return Refuse("ERROR!!! ReadConfigFile() ServerTCPPort item without text in the config file.\n");
            }
            QebClientConfig.server_tcpport = std::atoi(text);
            server_tcpport_seen = true;
        } else if (std::strcmp(name, "Trace") == 0) {
            for (const TiXmlAttribute* attribute = item->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                if (std::strcmp(attribute->Name(), "IsTraced") == 0) {
                    if (std::atoi(attribute->Value()) == 1) {
                        QebClientConfig.is_traced.store(1);
                        is_traced_set = true;
                    } else {
                        QebClientConfig.is_traced.store(0);
                    }
                } else if (std::strcmp(attribute->Name(), "LogFile") == 0) {
                    if (!CopyField(attribute->Value(), QebClientConfig.log_file)) {
                        return Refuse(
                            "ERROR!!! ReadConfigFile() LogFile attribute longer than 199 characters in the config file.\n");
                    }
                    log_file_seen = true;
                }
            }
        } else if (std::strcmp(name, "Frequency") == 0) {
            for (const TiXmlAttribute* attribute = item->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                if (std::strcmp(attribute->Name(), "Mean") == 0) {
                    QebClientConfig.mean_frequency = static_cast<float>(std::atof(attribute->Value()));
                    mean_seen = true;
                } else if (std::strcmp(attribute->Name(), "Warning") == 0) {
                    QebClientConfig.warning_fraction = static_cast<float>(std::atof(attribute->Value()));
                }
            }
        }
    }

    if (!server_tcpip_seen) {
        return Refuse("ERROR!!! ReadConfigFile() No ServerTCPIP item found in the config file.\n");
    }
    if (!server_tcpport_seen) {
        return Refuse("ERROR!!! ReadConfigFile() No ServerTCPPort item found in the config file.\n");
    }
    if (log_file_seen && !is_traced_set) {
        return Refuse(
            "ERROR!!! ReadConfigFile() LogFile attribute found but IsTraced attribute not found or set to 0 in the "
            "config file.\n");
    }
    if (!log_file_seen && is_traced_set) {
        return Refuse(
            "ERROR!!! ReadConfigFile() LogFile attribute not found but IsTraced attribute set to 1 in the config "
            "file.\n");
    }
    if (!mean_seen) {
        return Refuse("ERROR!!! ReadConfigFile(), Frequency, Mean attribute not found.\n");
    }
    // The streaming loop paces itself to 1 / Mean: zero, a negative, an
    // infinite or a non-numeric rate would stall or break it.
    const float mean = QebClientConfig.mean_frequency;
    if (!(std::isfinite(mean) && mean > 0.0f)) {
        return Refuse("ERROR!!! ReadConfigFile(), Frequency, Mean attribute is not a number above 0.\n");
    }
    return true;
}
