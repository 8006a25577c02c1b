"""Authenticode: signing with osslsigncode (key files, tokens, time-stamps) and checking."""
