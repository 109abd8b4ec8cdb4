// The table of Windows logsources (data/sigma/logsources-thor.yml, embedded
// at build time), as the event reader needs it: what an event's channel and
// EventID say about its source.
#pragma once

#include <string_view>

#include <cstddef>

// For a Windows event of that channel ("Microsoft-Windows-Sysmon/Operational")
// and EventID: the service the channel is ("sysmon"; empty when the table
// names none) and the categories the EventID is on that service
// ("registry_event" and "registry_set" for 13), at most max of them; their
// number is returned. The views stay valid.
size_t sg_windows_event_source(std::string_view channel, std::string_view event_id,
                               std::string_view *service, std::string_view *categories,
                               size_t max);
