<#
  Tarvenhold: a Windows login for branch staff on the main server.
  Run it by hand in an elevated Windows PowerShell on the main server.
  Windows runs no script by default (its execution policy is Restricted), so
  start it through powershell with -ExecutionPolicy Bypass.

  Create an account and let it sign in from the branch app icon:
    powershell -ExecutionPolicy Bypass -File "C:\ProgramData\Tarvenhold\Add-BranchUser.ps1" -UserName branch1 -FullName "Riverside branch"
  Remove it again:
    powershell -ExecutionPolicy Bypass -File "C:\ProgramData\Tarvenhold\Add-BranchUser.ps1" -UserName branch1 -Remove
#>
param(
    [Parameter(Mandatory = $true)]
    [string]$UserName,
    [string]$FullName = '',
    [switch]$Remove
)

$ErrorActionPreference = 'Stop'
$group = 'Tarvenhold Users'

if ($Remove) {
    Remove-LocalUser -Name $UserName
    Write-Host ('Removed ' + $UserName + '.') -ForegroundColor Green
    return
}

$user = $null
try { $user = Get-LocalUser -Name $UserName -ErrorAction Stop } catch { $user = $null }
if ($user) {
    Write-Host ($UserName + ' already exists. Adding it to ' + $group + '.') -ForegroundColor Yellow
} else {
    # Windows' password policy decides what it accepts; 12+ is the advice.
    $password = Read-Host -AsSecureString -Prompt ('Password for ' + $UserName + ' (12+ characters)')
    $account = @{
        Name                     = $UserName
        Password                 = $password
        Description              = 'Tarvenhold branch user'
        PasswordNeverExpires     = $true
        UserMayNotChangePassword = $true
    }
    if ($FullName) { $account.FullName = $FullName }
    New-LocalUser @account | Out-Null
    Write-Host ('Created ' + $UserName + '.') -ForegroundColor Green
}

$suffix = '\' + $UserName
function Test-Member {
    param([object[]]$Members)
    return @($Members | Where-Object { ([string]$_.Name).EndsWith($suffix, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0
}

if (-not (Test-Member @(Get-LocalGroupMember -Group $group))) {
    Add-LocalGroupMember -Group $group -Member $UserName
}

# Windows keeps a local group out of another local group, so the account also
# joins Remote Desktop Users (S-1-5-32-555) itself, whose members the Remote
# Desktop listener lets in. Without it the account cannot sign in.
try {
    $rdMembers = @(Get-LocalGroupMember -SID 'S-1-5-32-555' -ErrorAction Stop)
    if (-not (Test-Member $rdMembers)) {
        Add-LocalGroupMember -SID 'S-1-5-32-555' -Member $UserName -ErrorAction Stop
    }
} catch {
    Write-Host ('Could not add ' + $UserName + ' to Remote Desktop Users: ' + $_.Exception.Message) -ForegroundColor Red
    Write-Host ($UserName + ' cannot sign in yet. Add it to Remote Desktop Users by hand, or run this script again.') -ForegroundColor Red
    exit 1
}

Write-Host ($UserName + ' can now sign in from the branch app icon.') -ForegroundColor Green
