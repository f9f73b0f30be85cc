"""kvo-campaign: keychurn or filepoke over many seeds, every finished run kept.

Modules, one concern each: seeds (run number to seed to time of day), files
(the programs, helpers and library a campaign uses), hosts (GNU parallel's
sshlogins), journal (the campaign's durable record), runner (the runs and the
shrink probes), report (summary.json, replay.sh, JUnit, the printed summary)
and cli (the command line).
"""


class UsageError(Exception):
    """A campaign that cannot start or go on as asked: one line says why, exit status 2."""
