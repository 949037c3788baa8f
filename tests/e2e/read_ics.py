#!/usr/bin/env python3
"""Reads an iCalendar file with python3-icalendar and prints its VEVENTs as JSON lines.

An independent reader for the feed's round-trip tests: times come out in UTC
("2027-03-28T07:30:00Z") or as dates ("2027-01-04"), texts unescaped.
"""
import datetime
import json
import sys

from icalendar import Calendar


def when(value):
    if value is None:
        return ""
    v = value.dt
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            return v.strftime("%Y-%m-%dT%H:%M:%S")
        return v.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return v.strftime("%Y-%m-%d")


with open(sys.argv[1], "rb") as f:
    cal = Calendar.from_ical(f.read())
for ev in cal.walk("VEVENT"):
    print(json.dumps({
        "uid": str(ev.get("UID")),
        "summary": str(ev.get("SUMMARY", "")),
        "description": str(ev.get("DESCRIPTION", "")),
        "location": str(ev.get("LOCATION", "")),
        "start": when(ev.get("DTSTART")),
        "end": when(ev.get("DTEND")),
    }, ensure_ascii=False))
