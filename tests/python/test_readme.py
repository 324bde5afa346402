"""README.md keeps true to the source: its configuration table names every
setting that the package reads from the environment, with the default that
the package holds when the setting is unset; and the relative links of the
README and of docs/ resolve."""
import json
import pathlib
import re
import shlex

import pytest

from childproc import child_env, run_child

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SOURCES = [*ROOT.glob("src/**/*.[ch]pp"), *ROOT.glob("platform/vantorel/**/*.py")]

# A setting read by name: a literal named as the first argument of a call that
# reads the environment, directly or through one of the modules' helpers.
READ_BY_NAME = re.compile(
    r'\b(?:getenv|getenv_or_none|env_flag|env_text|env_text_or|env_setting|safe_get_value|number'
    r'|span|positive_span|from_env'
    r'|environ\.get|environ\.attr\("get"(?:_id)?\))\(\s*"([A-Z][A-Z0-9_]*)"')
# Every literal of the package's own prefix is a setting, whichever helper reads
# it; and glibc's allocator variables, which start() reads to leave the allocator
# alone.
NAMED = re.compile(r'"(VANTOREL_[A-Z0-9_]+|MALLOC_[A-Z_]+_)"')

# The settings whose value a module holds: setting -> an expression of the
# child below. Time spans count in seconds.
MODULE_VALUES = [
    ("VANTOREL_TIME_BETWEEN_STREAM_REQUESTS", "constants.TIME_BETWEEN_STREAM_REQUESTS"),
    ("MAX_CONN_ERROR_INTERVAL_SEC", "constants.MAX_CONN_ERROR_INTERVAL_SEC"),
    ("VANTOREL_CONTROL_CHANNEL_ENABLE", "base_runner.VANTOREL_CONTROL_CHANNEL_ENABLE"),
    ("VANTOREL_ENABLE_PROCESS_CLEANUP", "base_runner.VANTOREL_ENABLE_PROCESS_CLEANUP"),
    ("VANTOREL_SUPPORT_ADDRESS", "base_runner.SUPPORT_ADDRESS"),
    ("EXTRA_LOGS", "base_runner.EXTRA_LOGS"),
    ("EXTRA_LOGS", "health.EXTRA_LOGS"),
    ("LOG_LEVEL", "logging.getLevelName(sdk_logging.logger.level)"),
    ("VANTOREL_API_BASE", "sdk_base.DEFAULT_BASE_URL"),
    *[(f"VANTOREL_TASK_{name}", f"task.{name}") for name in (
        "ANNOTATIONS_UPLOAD_BATCH_SIZE", "ANNOTATIONS_UPLOAD_QUEUE_SIZE")],
    *[(f"VANTOREL_TASK_{name}_SECONDS", f"task.{name}") for name in (
        "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", "FRAME_DELAY_SYNC_INTERVAL", "FRAME_DELAY_SKIP",
        "FRAME_DELAY_STOP", "FRAME_DROP_CHANCE_UPDATE_INTERVAL", "METRICS_UPLOAD_INTERVAL",
        "TIME_OF_DAY_REFRESH_INTERVAL", "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL",
        "TIME_OF_DAY_INACTIVE_MAX_WAIT")],
    *[(f"VANTOREL_FFMPEG_{part}_ARGS", f"task.FFMPEG_{part}_ARGS")
      for part in ("GLOBAL", "INPUT", "OUTPUT")],
]

SHOW_VALUES = """
import datetime, json, logging
from vantorel_protocol import auto_annotation_task as task, base_runner
from vantorel_protocol.utils import constants, health
from vantorel.client import base as sdk_base
from vantorel.utils import logging as sdk_logging

def plain(value):
    return value.total_seconds() if isinstance(value, datetime.timedelta) else value

print(json.dumps([plain(eval(expression)) for expression in EXPRESSIONS]))
"""


def settings_read():
    names = set()
    for path in SOURCES:
        text = path.read_text(encoding="utf-8")
        names.update(READ_BY_NAME.findall(text), NAMED.findall(text))
    return names


def configuration_table():
    """{setting: the default cell's first `code` text, or "" when it has none}."""
    section = README.read_text(encoding="utf-8").split("\n## Configuration\n")[1].split("\n## ")[0]
    table = {}
    for row in section.splitlines():
        cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
        if not row.startswith("| `") or len(cells) < 2:
            continue
        default = re.search(r"`([^`]*)`", cells[1])
        for name in re.findall(r"`([^`]+)`", cells[0]):
            table[name] = default.group(1) if default else ""
    return table


def test_the_configuration_table_names_every_setting_read():
    found = settings_read()
    # One name from each way of reading, so that a scan gone blind fails here.
    assert {"VANTOREL_PAT", "LOG_LEVEL", "EXTRA_LOGS", "MAX_CONN_ERROR_INTERVAL_SEC",
            "TLS_KEY_PATH", "GLIBC_TUNABLES", "MALLOC_TOP_PAD_",
            "VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS"} <= found
    assert sorted(found - set(configuration_table())) == []


def matches(text, value):
    if isinstance(value, bool):
        return text.lower() == str(value).lower()
    if isinstance(value, (int, float)):
        return float(text) == value
    if isinstance(value, list):
        return shlex.split(text) == value
    return text == value


def test_the_table_gives_the_default_that_the_package_holds():
    table = configuration_table()
    assert {name for name, _ in MODULE_VALUES} <= settings_read()
    unset = {name: None for name in settings_read()}
    child = run_child(f"EXPRESSIONS = {[e for _, e in MODULE_VALUES]!r}\n" + SHOW_VALUES,
                      env=child_env(**unset))
    assert child.returncode == 0, child.stderr
    held = json.loads(child.stdout)
    wrong = [(name, table.get(name), value) for (name, _), value in zip(MODULE_VALUES, held)
             if name not in table or not matches(table[name], value)]
    assert wrong == [], "(setting, README's default, the module's value)"


def slug(heading):
    """The anchor that a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    return {slug(h) for h in re.findall(r"^#+ (.+)$", path.read_text(encoding="utf-8"), re.M)}


@pytest.mark.parametrize("page", [README, *sorted((ROOT / "docs").glob("*.md"))],
                         ids=lambda page: page.name)
def test_every_relative_link_resolves(page):
    text = re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # not relative
        file, _, anchor = target.partition("#")
        path = (page.parent / file).resolve() if file else page
        if not path.exists() or (anchor and path.suffix == ".md" and anchor not in anchors(path)):
            broken.append(target)
    assert broken == []


def test_the_readme_stays_a_short_guide():
    """At most 300 lines, each paragraph or list item (with its nested
    items) at most 20; code blocks and tables are neither."""
    text = README.read_text(encoding="utf-8")
    assert len(text.splitlines()) <= 300
    prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    long = []
    for block in re.split(r"\n\s*\n", prose):
        if all(line.startswith("    ") for line in block.splitlines()):
            continue  # an indented code block
        lines = [line for line in block.splitlines() if not line.startswith(("|", "#"))]
        parts, part = [], []
        for line in lines:
            if line.startswith("- ") and part:
                parts.append(part)
                part = []
            part.append(line)
        parts.append(part)
        long += [part[0] for part in parts if len(part) > 20]
    assert long == []
