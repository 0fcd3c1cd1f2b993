"""Stand-in for the platform's ``toolbin`` utility package.

Ours, written for development and tests of pricebar: it provides only what
the pricebar modules import from the real package, ``DualCache``
(``toolbin.dualcache``), ``DArg`` (``toolbin.dispatch``) and ``printFrame``
(``toolbin.frame``). A real installation brings its own toolbin.
"""
