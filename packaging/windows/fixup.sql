-- What wixl cannot say, added to the database it built: one statement a line, each run by
-- msibuild -q (make_msi.sh).
-- The configuration: Permanent (16), so an uninstall or an upgrade's removal of the older
-- product leaves it, and NeverOverwrite (128), so a package never replaces a file that is
-- there; 256 is the 64-bit flag wixl set.
UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'Configuration'
-- The program's folder at the end of the system PATH (=: set on install, -: removed on
-- uninstall, *: the system's variable, [~]; : appended to the value there).
CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)
INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Program')
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)
-- The event source's message file as REG_EXPAND_SZ (#%), as Windows' own sources have it.
UPDATE `Registry` SET `Value` = '#%[#vantor.exe]' WHERE `Name` = 'EventMessageFile'
