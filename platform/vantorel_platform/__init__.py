"""The local platform: a gRPC server on 127.0.0.1 that stands in for the
model-serving platform a runner talks to. Run it in-process (`LocalPlatform`)
or as a process (`python -m vantorel_platform --help`)."""

from vantorel_platform import builders
from vantorel_platform.calls import WorkCall
from vantorel_platform.server import (METHOD_ANNOTATIONS, METHOD_METRICS, METHOD_WORK, Exchange,
                                      LocalPlatform, Received, Routed, Served)

__all__ = ["LocalPlatform", "Exchange", "Routed", "WorkCall", "Received", "Served", "builders",
           "METHOD_WORK", "METHOD_METRICS", "METHOD_ANNOTATIONS"]
