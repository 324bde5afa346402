"""Platform address and credentials: how the SDK reaches the platform API.

The base URL is either `http://HOST:PORT`, a plaintext connection that is
only allowed to a loopback host (the credentials would otherwise cross the
network in the clear), or `https://HOST[:PORT]`, a TLS connection (port 443
unless given). Credentials never appear in the URL; they travel only as call
metadata, and nothing here prints them.
"""

import ipaddress
import urllib.parse
from dataclasses import dataclass

import grpc

from vantorel_grpc.grpc.api import service_pb2_grpc

__all__ = ["AuthHelper", "Endpoint", "parse_base_url"]

# Work items and outputs may be large; the default 4 MiB receive limit of a
# channel would refuse them.
MAX_MESSAGE_BYTES = 256 * 1024 * 1024
CHANNEL_OPTIONS = (
    ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
    ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
)

_DEFAULT_PORTS = {"http": 80, "https": 443}


@dataclass(frozen=True)
class Endpoint:
    """Where the platform API listens and whether the connection uses TLS."""

    host: str
    port: int
    secure: bool

    @property
    def target(self):
        """The address in the form a gRPC channel takes."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"


def is_loopback_host(host):
    """True for localhost and for addresses in 127.0.0.0/8 or ::1."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_base_url(base):
    """Checks a base URL and returns its Endpoint; raises ValueError.

    Error messages never repeat the URL itself, which could hold a secret
    that a caller pasted into it.
    """
    if not isinstance(base, str) or not base:
        raise ValueError("the platform base URL must be a non-empty string")
    parts = urllib.parse.urlsplit(base)
    scheme = parts.scheme.lower()
    if scheme not in _DEFAULT_PORTS:
        raise ValueError("the platform base URL must start with http:// or https://")
    if parts.username is not None or parts.password is not None:
        raise ValueError("the platform base URL must not carry credentials; pass pat or token instead")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError("the platform base URL must name only a host and a port")
    host = parts.hostname
    if not host:
        raise ValueError("the platform base URL names no host")
    try:
        port = parts.port
    except ValueError:
        raise ValueError("the platform base URL has an invalid port") from None
    if port is None:
        port = _DEFAULT_PORTS[scheme]
    if scheme == "http" and not is_loopback_host(host):
        raise ValueError(
            f"plaintext http is only allowed to a loopback host, not {host!r}; use https://")
    return Endpoint(host=host, port=port, secure=(scheme == "https"))


def _check_credential(value, name):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string")
    # Call metadata values are printable ASCII; refuse anything else here
    # rather than in the middle of a call. The value itself is not shown.
    if not value or any(not (0x21 <= ord(c) <= 0x7E) for c in value):
        raise ValueError(f"{name} must be non-empty printable ASCII without blanks")
    return value


class AuthHelper:
    """Opens connections to the platform API and holds the call credentials.

    `metadata` is the list of (key, value) pairs that authenticate a call;
    its first pair is the credential. `repr` never shows the credential.
    """

    def __init__(self, base, pat=None, token=None):
        self._endpoint = parse_base_url(base)
        if pat:
            self._scheme = "Key"
            self._secret = _check_credential(pat, "pat")
        elif token:
            self._scheme = "Bearer"
            self._secret = _check_credential(token, "token")
        else:
            raise ValueError(
                "no credentials: pass pat or token, or set VANTOREL_PAT or VANTOREL_SESSION_TOKEN")

    @property
    def endpoint(self):
        return self._endpoint

    @property
    def metadata(self):
        """A new list of the call-metadata pairs that authenticate a call."""
        return [("authorization", f"{self._scheme} {self._secret}")]

    def new_channel(self):
        """A new gRPC channel to the platform API (TLS for https)."""
        target = self._endpoint.target
        if self._endpoint.secure:
            return grpc.secure_channel(target, grpc.ssl_channel_credentials(), options=CHANNEL_OPTIONS)
        return grpc.insecure_channel(target, options=CHANNEL_OPTIONS)

    def get_stub_and_channel(self):
        """A new (PlatformStub, channel) pair. The stub adds no credentials
        by itself: callers pass `metadata` with each call."""
        channel = self.new_channel()
        return service_pb2_grpc.PlatformStub(channel), channel

    def __repr__(self):
        scheme = "https" if self._endpoint.secure else "http"
        return (f"<AuthHelper {scheme}://{self._endpoint.target} "
                f"credential={self._scheme} <redacted>>")
