// In-process loopback HTTP servers for tests (filled in with the transport work).
#pragma once
