#pragma once

// Owning handles for the Avahi client objects. Private to VEQTandrel/platform: Avahi's types never
// reach the rest of the code.

#include "VEQTandrel/platform/OwnedHandle.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace veq {

namespace platform::avahi {

// Freeing the loop stops its thread first.
using ThreadedPoll = Owned<AvahiThreadedPoll, avahi_threaded_poll_free>;
using Client = Owned<AvahiClient, avahi_client_free>;
// Freeing the group withdraws what it registered.
using EntryGroup = Owned<AvahiEntryGroup, avahi_entry_group_free>;
using StringList = Owned<AvahiStringList, avahi_string_list_free>;
// Text Avahi allocated.
using Text = Owned<char, avahi_free>;

} // namespace platform::avahi

} // namespace veq
