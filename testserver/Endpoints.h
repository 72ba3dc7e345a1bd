#pragma once

#include "testserver/ServerRoot.h"

#include <QString>

class BlockUploads;
class CloudFakes;
class Exchange;
class Router;
class ServerState;
class TwoFactorFake;

// Each group of endpoints registers its routes on the router; the handlers keep references to the
// state objects, which outlive the HTTP server.
void registerFileEndpoints(Router& router, ServerState& state);
void registerLockEndpoints(Router& router, ServerState& state);
void registerBlockEndpoints(Router& router, ServerState& state, BlockUploads& uploads);
void registerRoutedEndpoints(Router& router, ServerState& state, CloudFakes& cloud);
void registerCloudEndpoints(Router& router, CloudFakes& cloud);
void registerTwoFactorEndpoints(Router& router, ServerState& state, TwoFactorFake& twoFactor);
void registerSignInEndpoints(Router& router, ServerState& state);
/// The viewer and Office Online pages the client opens in the browser.
void registerWebPages(Router& router, ServerState& state);
/// After the others: it replaces GetServerVersion with a form that can be diverted or bare.
void registerWebSignInPages(Router& router, ServerState& state);
/// A submitted web sign-in form: the session cookie and the way on to the chosen outcome.
void submitWebSignIn(Exchange& ex, ServerState& state);

/// With Options::refuseWindowsNames: answers a Windows share's refusal and returns true when a
/// name on the item's path is one such a share cannot hold.
bool refuseWindowsName(Exchange& exchange, const ServerState& state, const ServerRoot::Item& item);

/// Resolves a path parameter; answers the access-denied exception and returns false when the path
/// would leave the served tree.
bool resolveOrRefuse(Exchange& exchange, const ServerState& state, const QString& serverPath,
                     ServerRoot::Item* item, bool listing = false);
