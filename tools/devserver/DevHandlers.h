// The development server's request handlers, by kind. Each runs after its route's checks
// (DevRoutes), on the server thread with the state's mutex held.
#pragma once

#include "DevRequest.h"

// Accounts, log-in and a computer's configuration (AccountHandlers.cpp).
namespace AccountHandlers {
DevHttpResponse login(DevRequest &request);
DevHttpResponse registerUser(DevRequest &request);
DevHttpResponse computers(DevRequest &request);
DevHttpResponse configRead(DevRequest &request);
DevHttpResponse configWrite(DevRequest &request);
} // namespace AccountHandlers

// Status, advertisements, the client update and error reports (StatusHandlers.cpp).
namespace StatusHandlers {
DevHttpResponse heartbeat(DevRequest &request);
DevHttpResponse status(DevRequest &request);
DevHttpResponse advert(DevRequest &request);
DevHttpResponse update(DevRequest &request);
DevHttpResponse download(DevRequest &request);
DevHttpResponse reportError(DevRequest &request);
} // namespace StatusHandlers

// Backup sessions and file writes (WriteHandlers.cpp).
namespace WriteHandlers {
DevHttpResponse backupOpen(DevRequest &request);
DevHttpResponse backupClose(DevRequest &request);
DevHttpResponse writeOpen(DevRequest &request);
DevHttpResponse writeBlock(DevRequest &request);
DevHttpResponse writeQuick(DevRequest &request);
DevHttpResponse writeClose(DevRequest &request);
} // namespace WriteHandlers

// Listings and reads of stored files (ListingHandlers.cpp).
namespace ListingHandlers {
DevHttpResponse directories(DevRequest &request);
DevHttpResponse files(DevRequest &request);
DevHttpResponse versions(DevRequest &request);
DevHttpResponse hashList(DevRequest &request);
DevHttpResponse readFile(DevRequest &request);
} // namespace ListingHandlers

// Removal, inclusion and exclusion of stored folders and files (RemovalHandlers.cpp).
namespace RemovalHandlers {
DevHttpResponse remove(DevRequest &request);
DevHttpResponse include(DevRequest &request);
DevHttpResponse exclude(DevRequest &request);
} // namespace RemovalHandlers
