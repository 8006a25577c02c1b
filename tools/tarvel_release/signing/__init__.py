"""Authenticode: signing with osslsigncode (keys in files, PKCS#12 or on a PKCS#11 token, time-stamps) and checking a signature."""
