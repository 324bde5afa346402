"""Pytest fixtures around the local platform server."""
import secrets

import pytest

from vantorel_platform import LocalPlatform

__all__ = ["platform_token", "platform_server", "platform_client_kwargs"]


@pytest.fixture
def platform_token():
    """The random credential that `platform_server` demands."""
    return secrets.token_hex(16)


@pytest.fixture
def platform_server(platform_token):
    """A started in-process LocalPlatform on 127.0.0.1 (any free port) that
    requires `platform_token`; stopped at teardown."""
    platform = LocalPlatform(token=platform_token)
    platform.start()
    try:
        yield platform
    finally:
        platform.stop()


@pytest.fixture
def platform_client_kwargs(platform_server, platform_token):
    """Keyword arguments that point a runner or an `Inputs` client at
    `platform_server`: {"base_url": ..., "pat": ...}."""
    return {"base_url": platform_server.base_url, "pat": platform_token}
