"""The SDK's client base: platform address, credentials and the user/app ids."""

import os

from vantorel_grpc.grpc.api import resources_pb2

from vantorel.client.auth import AuthHelper

__all__ = ["BaseClient", "DEFAULT_BASE_URL"]

# Base URL of the platform API when none is given. There is no public
# platform behind this stand-in SDK, so the fixed default names a host that
# can never resolve; set VANTOREL_API_BASE to point clients elsewhere.
DEFAULT_BASE_URL = os.environ.get("VANTOREL_API_BASE", "https://api.vantorel.invalid")


class BaseClient:
    """Base of every platform client.

    Sets `auth_helper` (connections and credentials), `user_app_id` (the
    user and app the client acts for) and `base` (the base URL). The
    credential is `pat`, else `token`, else the environment variables
    VANTOREL_PAT and VANTOREL_SESSION_TOKEN; without one the initialiser
    raises ValueError, as it does for a base URL that it refuses.

    The class is a plain mixin: it keeps no state besides those three
    attributes and its initialiser does not chain to the next class, so it
    can come first among the bases of a class with unrelated bases (an HTTP
    request handler, say) and be initialised explicitly.
    """

    def __init__(self, user_id=None, app_id=None, base=DEFAULT_BASE_URL, pat=None, token=None,
                 **kwargs):
        if not pat and not token:
            pat = os.environ.get("VANTOREL_PAT") or None
            token = os.environ.get("VANTOREL_SESSION_TOKEN") or None
        self.auth_helper = AuthHelper(base, pat=pat, token=token)
        self.user_app_id = resources_pb2.UserAppIDSet(user_id=user_id or "", app_id=app_id or "")
        self.base = base
