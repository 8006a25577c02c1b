"""The release tools (pack, sign, inspect, cab) and the jobs they share, one folder a job."""
