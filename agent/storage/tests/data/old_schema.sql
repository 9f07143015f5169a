-- A transaction database as older installations have it: TranLog without the
-- ResultCode and DisplayMsg columns, one stored reply.
CREATE TABLE Sign (seed Varchar (12) default '', SignStr Varchar (3072) default '', PRIMARY KEY (seed, SignStr));
CREATE TABLE Trlog (skey Varchar (12) default '', trlog Varchar (3072) default '', PRIMARY KEY (skey));
CREATE TABLE Sign_New (seed Varchar (32) default '', SignStr Varchar (3072) default '', PRIMARY KEY (seed));
CREATE TABLE TranLog (TRYMD Varchar (6) NOT NULL, TRHMS Varchar (6) NOT NULL, YYYY Varchar (4) default '',
  MM Varchar (2) default '', DD Varchar (2) default '', HH Varchar (2) default '', WEEK Varchar (3) default '',
  MakerCode Varchar (2) default '', TerminalCode Varchar (2) default '', Tid Varchar (7) default '',
  Installment Varchar (2) default '', Amount int default 0, Tax int default 0, Tip int default 0,
  CashType Varchar (12) default '', temporary Varchar (20) default '', WebMsg Varchar (20) default '',
  VAN Varchar (10) default '', AcquirerCode Varchar (3) default '', HostTime Varchar (13) default '',
  ApprovalNumber Varchar (20) default '', CardType Varchar (4) default '', IssuerCode Varchar (3) default '',
  IssuerName Varchar (20) default '', MerchantNumber Varchar (15) default '', AcquirerName Varchar (20) default '',
  TranNumber Varchar (12) default '', CardNumber Varchar (20) default '', DSCYN Varchar (1) default '',
  ExpansionField Varchar (50) default '', BusinessNumber Varchar (10) default '', DongleFlag Varchar (3) default '',
  CardFlag Varchar (4) default '', BonusAppNumber Varchar (20) default '', CancelFlag Varchar (20) default '',
  PRIMARY KEY (TRYMD, TRHMS));
INSERT INTO TranLog (TRYMD, TRHMS, YYYY, MM, DD, HH, MakerCode, Tid, Amount, VAN, HostTime, ApprovalNumber,
  CardNumber, CancelFlag)
  VALUES ('240105', '101500', '2024', '01', '05', '10', 'D1', '1234567', 15000, 'PEXA', '2401051015005',
  '12345678', '940912**********', 'N');
INSERT INTO Trlog (skey, trlog) VALUES ('OLD0001', '({''SUC'':''00''})');
